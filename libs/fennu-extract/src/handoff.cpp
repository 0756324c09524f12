/*
 * Lets a small executable read a picture, try the job itself and otherwise pass the process on to
 * a sibling executable. Reading uses up standard input, so hand_back_input has to run between
 * read_picture_input and become, or the next program would find nothing to read.
 */
#include "handoff.hpp"

#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace fennu::extract {

std::optional<HelperExit> read_picture_input(std::string& data) {
    constexpr std::size_t cap = 67'108'864;
    // A file given as input says its size; a pipe grows the buffer as it comes.
    struct stat st {};
    if (::fstat(STDIN_FILENO, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0)
        data.reserve(std::min<std::size_t>(static_cast<std::size_t>(st.st_size), cap + 1));
    else
        data.reserve(1 << 20);
    static char piece[64 * 1024];
    // Input of exactly the cap still gets one more read, which must report the end; a single
    // further byte leaves the loop as TooLarge.
    while (data.size() <= cap) {
        const ssize_t n = ::read(STDIN_FILENO, piece, sizeof piece);
        if (n < 0) {
            if (errno == EINTR) continue;
            return HelperExit::Failed;
        }
        if (n == 0) return std::nullopt;
        data.append(piece, static_cast<std::size_t>(n));
    }
    return HelperExit::TooLarge;
}

bool write_everything(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

std::string beside_self(std::string_view name) {
    char self[4096];
    // readlink adds no terminating NUL, so the string is built from the returned length.
    const ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
    if (n <= 0) return {};
    std::string path(self, static_cast<std::size_t>(n));
    const std::size_t slash = path.rfind('/');
    if (slash == std::string::npos) return {};
    path.resize(slash + 1);
    path += name;
    return path;
}

bool hand_back_input(std::string_view input) {
    // The close-on-exec flag stays with this descriptor; the copy made by dup2 does not have it
    // and survives the exec. Both share one offset, hence the rewind after writing.
    const int fd = ::memfd_create("input", MFD_CLOEXEC);
    if (fd < 0) return false;
    const bool ok = write_everything(fd, input) && ::lseek(fd, 0, SEEK_SET) == 0 &&
                    ::dup2(fd, STDIN_FILENO) == STDIN_FILENO;
    ::close(fd);
    return ok;
}

void become(std::string_view name, char** argv) {
    std::string path = beside_self(name);
    if (path.empty()) return;
    argv[0] = path.data();
    ::execv(path.c_str(), argv);
}

}  // namespace fennu::extract
