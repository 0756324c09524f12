#pragma once

#include <expected>
#include <filesystem>
#include <string>

namespace fennu::desktop::app {

// Creates the folder and its missing parents, each new one 0700; an existing folder is fine.
// The failure's text on error.
[[nodiscard]] std::expected<void, std::string> make_private_folders(
    const std::filesystem::path& folder);

}  // namespace fennu::desktop::app
