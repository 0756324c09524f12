#pragma once
// JSON replies of the local model servers.

#include <cstdint>
#include <expected>
#include <nlohmann/json.hpp>
#include <span>
#include <string>

#include "fennu/inference/error.hpp"

namespace fennu::inference {

// The parsed body, or InvalidJson: "{message} at line {l} column {c}" counted over the body.
[[nodiscard]] std::expected<nlohmann::json, InferenceError> parse_json_reply(
    std::span<const uint8_t> body);

}  // namespace fennu::inference
