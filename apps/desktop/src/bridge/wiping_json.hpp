#pragma once
// The command path's texts may be keys and passphrases (a passphrase checked at every key the
// user types, a new recovery key): what the page sends is parsed, and what a command answers is
// written, so that no copy of their texts goes back to the allocator unwiped.

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

namespace fennu::desktop::bridge {

// The message's arguments; a text that is no JSON gives a discarded value. Every buffer the
// parsing used is wiped before it is freed.
nlohmann::json parse_wiping(std::string_view text);

// Overwrites every text a value holds (keys stay), before the value is freed.
void wipe_texts(nlohmann::json& value);
void wipe_texts(nlohmann::ordered_json& value);

// The compact text of a reply (invalid UTF-8 replaced), written without unwiped copies.
std::string dump_wiping(const nlohmann::ordered_json& value);

}  // namespace fennu::desktop::bridge
