#pragma once
// JSON replies of the local model servers.

#include <cstdint>
#include <expected>
#include <nlohmann/json.hpp>
#include <span>
#include <string>

namespace fennu::inference {

// The parsed body, or "{message} at line {l} column {c}" counted over the body.
[[nodiscard]] std::expected<nlohmann::json, std::string> parse_json_reply(
    std::span<const uint8_t> body);

}  // namespace fennu::inference
