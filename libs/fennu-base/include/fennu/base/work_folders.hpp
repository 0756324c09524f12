#pragma once
// The private per-user base of temporary and work folders, never under fixed names in a shared
// temporary folder.

#include <expected>
#include <filesystem>
#include <optional>
#include <string_view>
#include <vector>

#include "fennu/base/error.hpp"

namespace fennu::base {

// The base of sockets and small temporary files: "$XDG_RUNTIME_DIR/fennu", else "fennu" in the
// cache folder; made 0700 and checked to be the user's own.
[[nodiscard]] std::expected<std::filesystem::path, IoError> private_temp_base();
// "fennu" in the cache folder, on disk, made and checked as above: for what the runtime folder
// has no room for. The last of private_temp_bases, so swept as they are.
[[nodiscard]] std::expected<std::filesystem::path, IoError> private_cache_base();
// Every base an earlier run may have used (the work folders' among them), in order of
// preference; the first is private_temp_base's. Made and checked by nothing: for sweeping what
// was left behind.
std::vector<std::filesystem::path> private_temp_bases();

// Where work folders are made ("fennu" in the cache folder), made or not: the disk whose room
// their copies take.
std::optional<std::filesystem::path> work_folders_base();

// A new, empty folder private to this process: base / group / "{pid}-{ns}-{counter}", where the
// base is "fennu" in the cache folder (on disk: media copies are large), made and checked as
// above.
[[nodiscard]] std::expected<std::filesystem::path, IoError> make_work_folder(
    std::string_view group);

}  // namespace fennu::base
