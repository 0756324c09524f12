// The helper reads hostile files: before it reads a byte it caps what a parser gone wrong can take.

#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>

#include <algorithm>
#include <cstdint>

#include "fennu/extract/extract_main.hpp"

namespace fennu::extract {
namespace {

constexpr std::uint64_t kGiB = 1024ull * 1024 * 1024;
constexpr std::uint64_t kMiB = 1024ull * 1024;

struct Limits {
    std::uint64_t address_space;
    std::uint64_t cpu_seconds;
    std::uint64_t file_size;
    std::uint64_t open_files;
};

// Documents: 50 MiB in, 64 MiB inflated, 10 MiB out. Pictures and scans decode up to 64 Mpx.
// Media frameworks run threads, each with its own stack and malloc arena. CPU time is a
// backstop above the client's time-outs, counted over all threads.
constexpr Limits kDocumentLimits{2 * kGiB, 120, 256 * kMiB, 64};
constexpr Limits kPictureLimits{4 * kGiB, 1800, 256 * kMiB, 64};
constexpr Limits kMediaLimits{8 * kGiB, 7200, 4 * kGiB, 64};

Limits limits_for(std::span<const std::string_view> args) {
    if (args.empty()) return kDocumentLimits;
    const std::string_view mode = args[0];
    for (std::string_view m : {"media", "speech-wav", "frames", "ocr-frames"})
        if (mode == m) return kMediaLimits;
    for (std::string_view m :
         {"ocr", "ocr-scans", "scans", "image-jpeg", "image-thumbnail", "photo-info"})
        if (mode == m) return kPictureLimits;
    return kDocumentLimits;
}

// Lowers both the soft and the hard limit; never raises what the parent already set.
bool cap_resource(int resource, rlim_t soft, rlim_t hard) {
    rlimit current{};
    if (::getrlimit(resource, &current) != 0) return false;
    // RLIM_INFINITY is the largest rlim_t, so min() keeps the lower of any two limits.
    rlimit wanted{std::min(soft, current.rlim_cur), std::min(hard, current.rlim_max)};
    wanted.rlim_cur = std::min(wanted.rlim_cur, wanted.rlim_max);
    return ::setrlimit(resource, &wanted) == 0;
}

bool cap_resource(int resource, rlim_t value) {
    return cap_resource(resource, value, value);
}

}  // namespace

bool confine_helper(std::span<const std::string_view> args) {
    const Limits limits = limits_for(args);
    // A closed output must fail the write, not end the run by signal; the same for a work file
    // that reaches the size limit.
    ::signal(SIGPIPE, SIG_IGN);
    ::signal(SIGXFSZ, SIG_IGN);
    bool ok = ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0;
#if !defined(__SANITIZE_ADDRESS__)
    // AddressSanitizer reserves terabytes of shadow memory up front; sanitized builds run
    // without an address-space cap.
    ok = cap_resource(RLIMIT_AS, limits.address_space) && ok;
#endif
    // SIGXCPU at the soft limit, SIGKILL a few seconds later should it be caught.
    ok = cap_resource(RLIMIT_CPU, limits.cpu_seconds, limits.cpu_seconds + 5) && ok;
    ok = cap_resource(RLIMIT_FSIZE, limits.file_size) && ok;
    ok = cap_resource(RLIMIT_NOFILE, limits.open_files) && ok;
    ok = cap_resource(RLIMIT_CORE, 0) && ok;
    return ok;
}

}  // namespace fennu::extract
