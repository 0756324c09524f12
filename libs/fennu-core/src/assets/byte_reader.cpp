/*
 * Builds complete reads on top of a reader's `read`, which may return fewer bytes than asked and
 * returns 0 at the end. FdReader reads from the descriptor's own position, while PositionedReader
 * keeps its own offset.
 */
#include "fennu/core/byte_reader.hpp"

#include <unistd.h>

#include <cerrno>

namespace fennu::core {

using base::IoError;
using base::SecretBuffer;

// A result shorter than `out` means the end was reached, not an error.
std::expected<std::size_t, IoError> ByteReader::read_full(std::span<uint8_t> out) {
    std::size_t done = 0;
    while (done < out.size()) {
        auto n = read(out.subspan(done));
        if (!n) return std::unexpected(n.error());
        if (*n == 0) break;
        done += *n;
    }
    return done;
}

std::expected<void, IoError> ByteReader::read_exact(std::span<uint8_t> out) {
    auto n = read_full(out);
    if (!n) return std::unexpected(n.error());
    if (*n != out.size()) return std::unexpected(IoError::other("failed to fill whole buffer"));
    return {};
}

std::expected<void, IoError> ByteReader::read_to_end(SecretBuffer& out) {
    constexpr std::size_t kStep = 64 * 1024;
    while (true) {
        const std::size_t old = out.size();
        // Room is added before each read and cut back to what arrived, so `out` keeps its earlier
        // content and ends at its exact length, even after an error.
        out.resize(old + kStep);
        auto n = read(out.span().subspan(old));
        if (!n) {
            out.resize(old);
            return std::unexpected(n.error());
        }
        out.resize(old + *n);
        if (*n == 0) return {};
    }
}

std::expected<std::size_t, IoError> FdReader::read(std::span<uint8_t> out) {
    while (true) {
        const ssize_t n = ::read(fd_, out.data(), out.size());
        if (n >= 0) return static_cast<std::size_t>(n);
        // A signal that interrupts the call before data arrives only causes a retry.
        if (errno != EINTR) return std::unexpected(IoError::from_errno(errno));
    }
}

std::expected<std::size_t, IoError> PositionedReader::read(std::span<uint8_t> out) {
    auto n = env_->read_at(fd_, out, offset_);
    if (!n) return std::unexpected(IoError::from_errno(n.error().os_error));
    offset_ += *n;
    return *n;
}

}  // namespace fennu::core
