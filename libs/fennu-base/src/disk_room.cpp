/*
 * Weighs the free room of a disk against what a write needs and fails with ENOSPC when it falls
 * short. A path goes through free_room, an open descriptor straight to fstatvfs, and compare
 * decides for both. Where the room cannot be read the check passes, so success is no promise of
 * room.
 */
#include "fennu/base/disk_room.hpp"

#include <sys/statvfs.h>

#include <cerrno>
#include <limits>

namespace fennu::base {
namespace {

std::expected<void, IoError> compare(std::optional<uint64_t> free, uint64_t bytes,
                                     uint64_t headroom) {
    if (!free) return {};
    // Caps the sum at the largest uint64_t: wrapped round, it would come out small and pass.
    const uint64_t need = bytes > std::numeric_limits<uint64_t>::max() - headroom
                              ? std::numeric_limits<uint64_t>::max()
                              : bytes + headroom;
    if (*free < need) return std::unexpected(IoError::from_errno(ENOSPC, "make room"));
    return {};
}

uint64_t available(const struct statvfs& fs) {
    return uint64_t{fs.f_bavail} * uint64_t{fs.f_frsize};
}

}  // namespace

std::optional<uint64_t> free_room(const std::filesystem::path& path) {
    // A path not made yet lies on the disk of its nearest folder that is there.
    for (std::filesystem::path at = path;; at = at.parent_path()) {
        struct statvfs fs {};
        if (::statvfs(at.c_str(), &fs) == 0) return available(fs);
        // A missing "/data/new/a" leads on to "/data/new", "/data" and "/"; a relative path with
        // no existing folder ends at the empty path, without a count.
        if (errno != ENOENT || !at.has_relative_path()) return std::nullopt;
    }
}

std::expected<void, IoError> room_for(const std::filesystem::path& path, uint64_t bytes,
                                      uint64_t headroom) {
    return compare(free_room(path), bytes, headroom);
}

std::expected<void, IoError> room_for_fd(int fd, uint64_t bytes, uint64_t headroom) {
    struct statvfs fs {};
    if (::fstatvfs(fd, &fs) != 0) return {};
    return compare(available(fs), bytes, headroom);
}

bool is_no_room_errno(int error) {
    return error == ENOSPC || error == EDQUOT;
}

bool is_no_room(const IoError& error) {
    return error.kind == IoKind::Os && is_no_room_errno(error.os_error);
}

}  // namespace fennu::base
