/*
 * Moves a run's bytes between descriptors and memory. Input is bounded by a cap, and reads and
 * writes interrupted by a signal are repeated. Output gathers small writes in a buffer and sends
 * large ones straight on; it does not flush when destroyed, so the run must call flush at its end.
 * Lack of disk room while writing has a failure of its own.
 */
#include "job_io.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <memory>

#include <cerrno>

#include "fennu/base/disk_room.hpp"
#include "fennu/base/utf8.hpp"

namespace fennu::extract {

Outcome<std::string> read_input_limited(int fd, std::uint64_t cap) {
    // The extra byte tells a full input from an oversized one: with a cap of 10, a result of 11
    // bytes means too large, while 10 is still allowed.
    const std::uint64_t limit = cap + 1;
    std::string data;
    struct stat st {};
    // The file size is only a hint for the reservation; the loop below decides how much is really
    // read.
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0)
        data.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(st.st_size, limit)));
    constexpr std::size_t kPiece = 256 * 1024;
    const auto piece = std::make_unique<char[]>(kPiece);
    while (data.size() < limit) {
        const auto want =
            static_cast<std::size_t>(std::min<std::uint64_t>(kPiece, limit - data.size()));
        const ssize_t n = ::read(fd, piece.get(), want);
        if (n < 0) {
            if (errno == EINTR) continue;
            return JobFailure::failed("could not read input");
        }
        if (n == 0) break;
        data.append(piece.get(), static_cast<std::size_t>(n));
    }
    return data;
}

Outcome<std::string> read_input_within(int fd, std::uint64_t cap) {
    auto input = read_input_limited(fd, cap);
    if (input && input->size() > cap) return JobFailure::too_large();
    return input;
}

Status write_all(int fd, std::string_view bytes, std::string_view what) {
    while (!bytes.empty()) {
        const ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            if (base::is_no_room_errno(errno)) return JobFailure::no_room();
            return JobFailure::failed(std::string(what));
        }
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return done();
}

Status room_for(int fd, std::uint64_t bytes) {
    if (!base::room_for_fd(fd, bytes)) return JobFailure::no_room();
    return done();
}

Status Output::write(std::string_view bytes) {
    if (buffer_.size() + bytes.size() <= kBufferSize) {
        buffer_.append(bytes);
        return done();
    }
    // What is buffered has to go out first to keep the order. With 60 KiB waiting, a 5 KiB write
    // flushes the 60 and then starts a new buffer, while 64 KiB or more skips the buffer.
    if (auto flushed = flush(); !flushed) return flushed;
    if (bytes.size() >= kBufferSize) return write_all(fd_, bytes, "could not write output");
    buffer_.append(bytes);
    return done();
}

Status Output::flush() {
    Status written = write_all(fd_, buffer_, "could not write output");
    // Cleared after a failure too, so a later flush does not send the same bytes twice.
    buffer_.clear();
    return written;
}

Status Output::copy_file(int file_fd) {
    char piece[8192];
    for (;;) {
        const ssize_t n = ::read(file_fd, piece, sizeof piece);
        if (n < 0) {
            if (errno == EINTR) continue;
            return JobFailure::failed("could not read work file");
        }
        if (n == 0) return done();
        if (auto written = write(std::string_view(piece, static_cast<std::size_t>(n))); !written)
            return written;
    }
}

// `next` advances `pos` by one character per turn; empty text has none and gives false.
bool has_visible_text(std::string_view text) {
    for (std::size_t pos = 0; pos < text.size();)
        if (!base::utf8::is_white_space(base::utf8::next(text, pos))) return true;
    return false;
}

}  // namespace fennu::extract
