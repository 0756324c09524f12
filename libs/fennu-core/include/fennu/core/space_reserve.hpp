#pragma once
// Room the library holds back for freeing space: on a full disk, forgetting a memory still has to
// write its deletion to the database's log before anything can be freed.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>

namespace fennu::core {

class Library;

inline constexpr std::string_view kSpaceReserveFileName = "space.reserve";
inline constexpr uint64_t kSpaceReserveBytes = 8 * 1024 * 1024;

// Makes the reserve in the library folder when it is missing or short; false when the disk has
// no room for it, in which case nothing of it is left behind.
bool keep_space_reserve(const Library& library);

// Whether the reserve is there whole. Without it the disk had no room for it at the last try:
// the disk is full, or nearly.
bool space_reserve_kept(const Library& library);

// The bytes free for this user on the file system holding `path`; nothing when it cannot be told.
std::optional<uint64_t> free_disk_bytes(const std::filesystem::path& path);

// Removes the reserve; false when there was none to give up.
bool give_up_space_reserve(const Library& library);

}  // namespace fennu::core
