// The helper the application starts. Thumbnails of everyday pictures are made here with a few
// codec libraries; text recognition of a picture goes on in the recognition executable, and every
// other job, and every picture these paths leave out, in the full helper (see handoff.hpp).

#include <unistd.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "fennu/extract/extract_main.hpp"
#include "handoff.hpp"
#include "picture_budget.hpp"
#include "quick_thumbnail.hpp"

#if defined(__SANITIZE_ADDRESS__)
// See the full helper: sanitized builds run without leak reports.
extern "C" const char* __lsan_default_options() {
    return "detect_leaks=0";
}
#endif

namespace {

using fennu::extract::HelperExit;

constexpr int kThumbnailLongestSide = 192;

int exit_code(HelperExit status) {
    return static_cast<int>(status);
}

}  // namespace

int main(int argc, char** argv) {
    namespace ex = fennu::extract;
    std::vector<std::string_view> args;
    for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
    if (!ex::confine_helper(args)) return exit_code(HelperExit::Failed);
    // Should the recognition executable be missing, the full helper does the job.
    if (args.size() == 1 && args[0] == "ocr") ex::become("fennu-extract-ocr", argv);
    if (args.size() == 1 && args[0] == "image-thumbnail") {
        std::string input;
        if (auto refused = ex::read_picture_input(input)) return exit_code(*refused);
        if (auto jpeg = ex::quick_thumbnail(input, kThumbnailLongestSide, ex::kMaxPicturePixels))
            return exit_code(ex::write_everything(STDOUT_FILENO, *jpeg) ? HelperExit::Ok
                                                                        : HelperExit::Failed);
        if (!ex::hand_back_input(input)) return exit_code(HelperExit::Failed);
    }
    ex::become("fennu-extract-full", argv);
    return exit_code(HelperExit::Failed);
}
