#pragma once
// Room the library holds back for freeing space: on a full disk, forgetting a memory still has to
// write its deletion to the database's log before anything can be freed.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>

#include "fennu/base/disk_room.hpp"
#include "fennu/base/env.hpp"
#include "fennu/core/error.hpp"

namespace fennu::core {

class Library;

inline constexpr std::string_view kSpaceReserveFileName = "space.reserve";
inline constexpr uint64_t kSpaceReserveBytes = 8 * 1024 * 1024;
// Free room new content needs beyond the reserve: with less, its writes would soon fail for want
// of room, and what failed that way would be booked as the item's fault.
inline constexpr uint64_t kNewContentHeadroomBytes = base::kRoomHeadroomBytes;
static_assert(kNewContentHeadroomBytes == kSpaceReserveBytes);

// Makes the reserve in the library folder when it is missing or short; false when the disk has
// no room for it, in which case nothing of it is left behind, when another caller is making it
// now, or while a forget uses its room. One caller makes it at a time; the others go on without
// waiting.
bool keep_space_reserve(const Library& library);

// Whether the reserve is there whole. Without it the disk had no room for it at the last try:
// the disk is full, or nearly.
bool space_reserve_kept(const Library& library);

// The bytes free for this user on the file system holding `path`; nothing when it cannot be told.
std::optional<uint64_t> free_disk_bytes(const std::filesystem::path& path);

// Removes the reserve; false when there was none to give up.
bool give_up_space_reserve(const Library& library);

// The reserve's room lent to a forget on a full disk: the reserve is given up, and nothing makes
// it again while the loan lasts, so that no new content written meanwhile takes the room the
// forget needs. The owner of the loan makes the reserve again after it ends.
class SpaceReserveLoan {
  public:
    explicit SpaceReserveLoan(const Library& library);
    ~SpaceReserveLoan();
    SpaceReserveLoan(const SpaceReserveLoan&) = delete;
    SpaceReserveLoan& operator=(const SpaceReserveLoan&) = delete;
    // Whether there was a reserve to give up.
    bool freed() const { return freed_; }

  private:
    std::filesystem::path root_;
    bool freed_ = false;
};

// Every write of new content (a memory, a passage, a vector, a picture or a copy) asks first.
// With the reserve there, or made again now (or by another caller now, its room counted as taken),
// and the headroom free beyond it, it may go on;
// otherwise the disk-full error: what new content took would be the room forgetting needs, and the
// library could no longer be opened. `root` is the library folder. A write of `bytes` whose size
// is known is refused before its first byte unless it fits with the headroom left over, so that a
// copy too large never fills the disk.
[[nodiscard]] Result<void> room_for_new_content(base::Env& env, const std::filesystem::path& root,
                                                uint64_t bytes = 0);
[[nodiscard]] Result<void> room_for_new_content(const Library& library, uint64_t bytes = 0);

// Whether an error is the disk's being full, as the file system or the database tells it.
bool is_disk_full(const LibraryError& error);

}  // namespace fennu::core
