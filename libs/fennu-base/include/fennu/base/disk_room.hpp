#pragma once
// Stand-in until the shared room check lands; same names.
#include <sys/statvfs.h>

#include <cerrno>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>

#include "fennu/base/error.hpp"

namespace fennu::base {

inline constexpr uint64_t kRoomHeadroomBytes = 8 * 1024 * 1024;

inline std::optional<uint64_t> free_room(const std::filesystem::path& path) {
    struct statvfs st {};
    if (::statvfs(path.c_str(), &st) != 0) return std::nullopt;
    return uint64_t(st.f_bavail) * st.f_frsize;
}

inline std::expected<void, IoError> room_for(const std::filesystem::path& path, uint64_t bytes,
                                             uint64_t headroom = kRoomHeadroomBytes) {
    auto free = free_room(path);
    if (free && *free < bytes + headroom)
        return std::unexpected(IoError::from_errno(ENOSPC, "make room"));
    return {};
}

inline bool is_no_room(const IoError& error) {
    return error.kind == IoKind::Os && (error.os_error == ENOSPC || error.os_error == EDQUOT);
}

}  // namespace fennu::base
