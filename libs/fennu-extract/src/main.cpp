// The helper the application starts. Thumbnails of everyday pictures are made here with a few
// codec libraries; every other job, and every picture this path leaves out, goes on in the full
// helper beside this executable, into which the process turns itself (same process, same
// descriptors, same limits), so that a thumbnail does not pay for loading the whole stack.

#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "fennu/extract/extract_main.hpp"
#include "picture_budget.hpp"
#include "quick_thumbnail.hpp"

namespace {

using fennu::extract::HelperExit;

constexpr std::uint64_t kImageInputCap = 67'108'864;  // 64 MiB
constexpr int kThumbnailLongestSide = 192;

#if defined(__SANITIZE_ADDRESS__)
// See the full helper: sanitized builds run without leak reports.
extern "C" const char* __lsan_default_options() {
    return "detect_leaks=0";
}
#endif

enum class Read { Ok, Failed, TooLarge };

Read read_input(std::string& data) {
    char piece[64 * 1024];
    while (data.size() <= kImageInputCap) {
        const ssize_t n = ::read(STDIN_FILENO, piece, sizeof piece);
        if (n < 0) {
            if (errno == EINTR) continue;
            return Read::Failed;
        }
        if (n == 0) return Read::Ok;
        data.append(piece, static_cast<std::size_t>(n));
    }
    return Read::TooLarge;
}

bool write_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

// The input already read becomes standard input again, in memory, for the full helper.
bool hand_back_input(std::string_view input) {
    const int fd = ::memfd_create("input", MFD_CLOEXEC);
    if (fd < 0) return false;
    const bool ok = write_all(fd, input) && ::lseek(fd, 0, SEEK_SET) == 0 &&
                    ::dup2(fd, STDIN_FILENO) == STDIN_FILENO;
    ::close(fd);
    return ok;
}

// The full helper's path: beside this executable's real file (links resolved), never from the
// environment or the command line.
std::string full_helper_path() {
    char self[4096];
    const ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
    if (n <= 0) return {};
    std::string path(self, static_cast<std::size_t>(n));
    const std::size_t slash = path.rfind('/');
    if (slash == std::string::npos) return {};
    return path.substr(0, slash + 1) + "fennu-extract-full";
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string_view> args;
    for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
    if (!fennu::extract::confine_helper(args)) return static_cast<int>(HelperExit::Failed);
    if (args.size() == 1 && args[0] == "image-thumbnail") {
        std::string input;
        switch (read_input(input)) {
            case Read::Failed:
                return static_cast<int>(HelperExit::Failed);
            case Read::TooLarge:
                return static_cast<int>(HelperExit::TooLarge);
            case Read::Ok:
                break;
        }
        if (auto jpeg = fennu::extract::quick_thumbnail(input, kThumbnailLongestSide,
                                                        fennu::extract::kMaxPicturePixels))
            return static_cast<int>(write_all(STDOUT_FILENO, *jpeg) ? HelperExit::Ok
                                                                    : HelperExit::Failed);
        if (!hand_back_input(input)) return static_cast<int>(HelperExit::Failed);
    }
    std::string full = full_helper_path();
    if (full.empty()) return static_cast<int>(HelperExit::Failed);
    argv[0] = full.data();
    ::execv(full.c_str(), argv);
    return static_cast<int>(HelperExit::Failed);
}
