#include <stdlib.h>
#include <unistd.h>

#include <string_view>
#include <vector>

#include "fennu/extract/extract_main.hpp"

namespace {

// Tesseract's OpenMP runtime reads its thread limit once, when it is loaded: a recognition run
// restarts itself once with a single thread allowed, so that it never spins up one per core.
void limit_recognition_threads(const std::vector<std::string_view>& args, char** argv) {
    if (args.empty() || ::getenv("OMP_THREAD_LIMIT") != nullptr) return;
    const std::string_view mode = args[0];
    if (mode != "ocr" && mode != "ocr-scans" && mode != "ocr-frames") return;
    if (::setenv("OMP_THREAD_LIMIT", "1", 1) != 0) return;
    ::execv("/proc/self/exe", argv);
    // Without /proc the run goes on with the runtime's own limit.
}

}  // namespace

#if defined(__SANITIZE_ADDRESS__)
// Tesseract, libvips and GLib keep process-lifetime allocations by design. The application starts
// the helper with an empty environment, so a sanitized build says so here rather than through
// ASAN_OPTIONS; otherwise every run would end in a leak report and a failed status.
extern "C" const char* __lsan_default_options() {
    return "detect_leaks=0";
}
#endif

int main(int argc, char** argv) {
    using fennu::extract::HelperExit;
    std::vector<std::string_view> args;
    for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
    limit_recognition_threads(args, argv);
    if (!fennu::extract::confine_helper(args)) return static_cast<int>(HelperExit::Failed);
    return static_cast<int>(fennu::extract::extract_main(args, STDIN_FILENO, STDOUT_FILENO));
}
