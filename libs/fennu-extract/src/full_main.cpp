#include <unistd.h>

#include <string_view>
#include <vector>

#include "fennu/extract/extract_main.hpp"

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
    if (!fennu::extract::confine_helper(args)) return static_cast<int>(HelperExit::Failed);
    return static_cast<int>(fennu::extract::extract_main(args, STDIN_FILENO, STDOUT_FILENO));
}
