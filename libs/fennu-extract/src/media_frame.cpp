/*
 * Recognises an audio or video container by its first bytes, copies the stream into a work
 * directory and runs a media job on the copy. run_media_frame reads up to 16 bytes from a
 * descriptor that may be a pipe and so cannot be rewound; those bytes are sniffed for an extension
 * and then written as the start of the copy. WorkDir records the files it creates and unlinks them
 * in its destructor, so it must outlive the job.
 */
#include "media_frame.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "fennu/base/disk_room.hpp"

namespace fennu::extract {
namespace {

bool at(std::string_view head, std::size_t offset, std::string_view tag) {
    return head.size() >= offset + tag.size() && head.substr(offset, tag.size()) == tag;
}

std::optional<std::string_view> sniff_mpeg_audio(std::string_view head) {
    if (head.size() < 2) return std::nullopt;
    const auto b0 = static_cast<unsigned char>(head[0]);
    const auto b1 = static_cast<unsigned char>(head[1]);
    if (b0 != 0xff) return std::nullopt;
    // The mask keeps the low four sync bits and the two layer bits, which are zero in ADTS: 0xf1
    // and 0xf9 give aac, while 0xfb leaves 0xf2 and goes on to the mp3 test. This check has to
    // come first because ADTS bytes also pass b1 >= 0xe0.
    if ((b1 & 0xf6) == 0xf0) return "aac";  // ADTS
    if (b1 >= 0xe0) return "mp3";           // MPEG audio frame sync
    return std::nullopt;
}

std::optional<std::string_view> sniff_id3_or_frames(std::string_view head) {
    if (at(head, 0, "ID3")) return "mp3";
    return sniff_mpeg_audio(head);
}

}  // namespace

std::optional<std::string_view> sniff_container(std::string_view head) {
    const std::size_t n = head.size();
    if (n < 2) return std::nullopt;
    if (n == 2) return sniff_mpeg_audio(head);
    if (n == 3) return sniff_id3_or_frames(head);
    if (at(head, 0, "RIFF") && at(head, 8, "WAVE")) return "wav";
    if (at(head, 0, "FORM") && (at(head, 8, "AIFF") || at(head, 8, "AIFC"))) return "aiff";
    if (at(head, 0, "fLaC")) return "flac";
    if (at(head, 0, "caff")) return "caf";
    if (n >= 8) {
        // With 8 to 11 bytes the major brand is incomplete, so the file counts as mp4; only a full
        // "qt  " brand gives mov.
        if (at(head, 4, "ftyp")) return n < 12 || !at(head, 8, "qt  ") ? "mp4" : "mov";
        for (std::string_view atom : {"moov", "wide", "mdat", "free", "skip", "pnot"})
            if (at(head, 4, atom)) return "mov";
    }
    return sniff_id3_or_frames(head);
}

WorkDir::~WorkDir() {
    for (const std::string& name : created_) ::unlink(file(name).c_str());
}

std::string WorkDir::file(std::string_view name) const {
    std::string path = path_;
    if (path.empty() || path.back() != '/') path += '/';
    path += name;
    return path;
}

Outcome<int> WorkDir::create_new(std::string_view name) {
    const std::string path = file(name);
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0 && base::is_no_room_errno(errno)) return JobFailure::no_room();
    if (fd < 0) return JobFailure::failed("could not create work file");
    // Recorded only once O_EXCL has proved the file new, so the destructor does not unlink one
    // that was there before.
    created_.emplace_back(name);
    return fd;
}

bool is_directory(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

namespace {

// Reads up to `want` bytes, stopping early only at the end of input.
Outcome<std::string> read_head(int fd, std::size_t want) {
    std::string head(want, '\0');
    std::size_t got = 0;
    while (got < want) {
        const ssize_t n = ::read(fd, head.data() + got, want - got);
        if (n < 0) {
            if (errno == EINTR) continue;
            return JobFailure::failed("could not read input");
        }
        if (n == 0) break;
        got += static_cast<std::size_t>(n);
    }
    // A short input shrinks the head, so the sniffer sees the true length and not zero padding.
    head.resize(got);
    return head;
}

Status copy_input(int in_fd, int file_fd, std::string_view head, std::uint64_t cap) {
    // An input whose length can be told (a file rather than a pipe) is refused before the copy's
    // first byte when the copy cannot fit; the application asks for a piped one's room itself.
    struct stat st {};
    // st_size covers the head already read, so it is the full size of the copy. A size above the
    // cap skips the room check and ends as too_large after the loop.
    if (::fstat(in_fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) {
        const auto size = static_cast<std::uint64_t>(st.st_size);
        if (size <= cap) {
            if (auto room = room_for(file_fd, size); !room) return room;
        }
    }
    if (auto written = write_all(file_fd, head, "could not write input copy"); !written)
        return written;
    std::uint64_t total = head.size();
    char piece[8192];
    while (total <= cap) {
        // Asks for up to one byte beyond the cap, to tell a full input from an oversized one. With
        // cap 100 and a 16-byte head, room is 85: a 100-byte input then reads 0 and succeeds,
        // while a 101st byte makes total 101 and ends the loop.
        const std::uint64_t room = cap + 1 - total;
        const std::size_t want =
            static_cast<std::size_t>(std::min<std::uint64_t>(sizeof piece, room));
        const ssize_t n = ::read(in_fd, piece, want);
        if (n < 0) {
            if (errno == EINTR) continue;
            return JobFailure::failed("could not read input");
        }
        if (n == 0) return done();
        if (auto written = write_all(file_fd, std::string_view(piece, static_cast<std::size_t>(n)),
                                     "could not write input copy");
            !written)
            return written;
        total += static_cast<std::uint64_t>(n);
    }
    return JobFailure::too_large();
}

}  // namespace

HelperExit run_media_frame(WorkDir& dir, int in_fd, Output& out, MediaJob job, std::uint64_t cap) {
    auto head = read_head(in_fd, 16);
    if (!head) return exit_for(head.failure());
    const auto extension = sniff_container(*head);
    if (!extension) return HelperExit::Unreadable;

    const std::string name = "input." + std::string(*extension);
    auto file = dir.create_new(name);
    if (!file) return exit_for(file.failure());
    Status copied = copy_input(in_fd, *file, *head, cap);
    // The descriptor is closed whether or not the copy succeeded, and errno is kept at once
    // because later calls may change it. A full disk may show up only here, but a copy failure is
    // reported first.
    const int closed = ::close(*file) == 0 ? 0 : errno;
    if (!copied) return exit_for(copied.failure());
    if (closed != 0)
        return base::is_no_room_errno(closed) ? HelperExit::NoRoom : HelperExit::Failed;

    Status ran = job(MediaInput{dir, dir.file(name), *extension}, out);
    if (!ran) return exit_for(ran.failure());
    return HelperExit::Ok;
}

}  // namespace fennu::extract
