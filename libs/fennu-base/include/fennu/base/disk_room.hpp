#pragma once
// Room on a disk for a write whose size is known, asked before its first byte: a copy that cannot
// fit is refused at once, instead of filling the disk for every other program until it is refused.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>

#include "fennu/base/error.hpp"

namespace fennu::base {

// Left free beyond any write of known size: what the next small writes (a log line, a database
// page, the library's own records) still need.
inline constexpr uint64_t kRoomHeadroomBytes = 8 * 1024 * 1024;

// The bytes free for this user on the disk holding `path`; nothing when it cannot be told.
std::optional<uint64_t> free_room(const std::filesystem::path& path);

// Whether `bytes` fit on the disk holding `path` with `headroom` left over; the no-room error
// (ENOSPC) when not. A disk that cannot tell its free room is not called full on a guess.
[[nodiscard]] std::expected<void, IoError> room_for(const std::filesystem::path& path,
                                                    uint64_t bytes,
                                                    uint64_t headroom = kRoomHeadroomBytes);

// The same for the disk of an open file.
[[nodiscard]] std::expected<void, IoError> room_for_fd(int fd, uint64_t bytes,
                                                       uint64_t headroom = kRoomHeadroomBytes);

// Whether an error is a disk's having no room for this user (full, or over its quota).
bool is_no_room(const IoError& error);
bool is_no_room_errno(int error);

}  // namespace fennu::base
