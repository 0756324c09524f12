/*
 * Wraps the POSIX calls for creating, writing, flushing and reading asset files, turning errno
 * into IoError. The open functions return an owning UniqueFd, while the others borrow a descriptor
 * that the caller keeps open. The write, flush and positioned read loops retry when a signal
 * interrupts them.
 */
#include "asset_io.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>

namespace fennu::core::asset_io {

using base::IoError;
using base::UniqueFd;

// O_EXCL makes this fail if the path already exists, so an existing file is never overwritten.
// Mode 0600 gives access to the owner alone.
std::expected<UniqueFd, IoError> create_new(const std::filesystem::path& path) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) return std::unexpected(IoError::from_errno(errno, "create asset file"));
    return UniqueFd(fd);
}

std::expected<UniqueFd, IoError> open_read_only(const std::filesystem::path& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::unexpected(IoError::from_errno(errno));
    return UniqueFd(fd);
}

// A write may take only part of the bytes, so the span shrinks by what was taken until it is
// empty. A result of 0 is an error, because retrying it could loop forever.
std::expected<void, IoError> write_all(int fd, std::span<const uint8_t> bytes) {
    while (!bytes.empty()) {
        const std::size_t ask = std::min<std::size_t>(bytes.size(), INT_MAX);
        const ssize_t n = ::write(fd, bytes.data(), ask);
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(IoError::from_errno(errno, "write asset file"));
        }
        if (n == 0) return std::unexpected(IoError::other("failed to write whole buffer"));
        bytes = bytes.subspan(static_cast<std::size_t>(n));
    }
    return {};
}

std::expected<void, IoError> sync(int fd) {
    while (::fsync(fd) != 0) {
        if (errno != EINTR) return std::unexpected(IoError::from_errno(errno, "flush asset file"));
    }
    return {};
}

// Flushing a file does not by itself make its name in the folder durable; that takes an fsync of
// the folder.
std::expected<void, IoError> sync_folder(const std::filesystem::path& folder) {
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return std::unexpected(IoError::from_errno(errno, "open assets folder"));
    UniqueFd dir(fd);
    while (::fsync(dir.get()) != 0) {
        if (errno != EINTR)
            return std::unexpected(IoError::from_errno(errno, "flush assets folder"));
    }
    return {};
}

std::expected<uint64_t, IoError> file_size(int fd) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) return std::unexpected(IoError::from_errno(errno));
    return static_cast<uint64_t>(st.st_size);
}

// Returns fewer bytes than asked only when the file ends first, so callers must compare the count.
// The descriptor's own file position is not moved.
std::expected<std::size_t, IoError> pread_full(int fd, std::span<uint8_t> out, uint64_t offset) {
    std::size_t done = 0;
    while (done < out.size()) {
        const std::size_t ask = std::min<std::size_t>(out.size() - done, INT_MAX);
        const ssize_t n = ::pread(fd, out.data() + done, ask, static_cast<off_t>(offset + done));
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(IoError::from_errno(errno));
        }
        if (n == 0) break;
        done += static_cast<std::size_t>(n);
    }
    return done;
}

}  // namespace fennu::core::asset_io
