#include "start/bookmark_opener.hpp"

#include <cerrno>

namespace fennu::desktop::app {

std::expected<int, base::IoError> FileAccessBookmarkOpener::open(
    std::span<const uint8_t> bookmark) {
    auto fd = files_->open_file(bookmark);
    if (!fd) {
        const int err = fd.error().kind() == platform::PlatformError::Kind::Gone ? ENOENT : EACCES;
        return std::unexpected(base::IoError::from_errno(err));
    }
    return fd->release();
}

}  // namespace fennu::desktop::app
