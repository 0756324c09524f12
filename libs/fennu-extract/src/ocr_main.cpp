// Mode "ocr" for pictures that Leptonica, Tesseract's own picture library, reads as they are
// stored: the recognizer without the rest of the helper's libraries. Any other picture (another
// format, a turned photo, one over the pixel budget, one it cannot read) goes on in the full
// helper, whose outcome it then is.

#include <fcntl.h>
#include <leptonica/allheaders.h>
#include <unistd.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fennu/extract/extract_main.hpp"
#include "handoff.hpp"
#include "picture_budget.hpp"
#include "quick_thumbnail.hpp"
#include "recognize_grey.hpp"

#if defined(__SANITIZE_ADDRESS__)
// See the full helper: sanitized builds run without leak reports.
extern "C" const char* __lsan_default_options() {
    return "detect_leaks=0";
}
#endif

namespace {

namespace ex = fennu::extract;
using fennu::extract::HelperExit;

using PixPtr = std::unique_ptr<PIX, void (*)(PIX*)>;
PixPtr owned(PIX* pix) {
    return PixPtr(pix, [](PIX* p) { pixDestroy(&p); });
}

// The picture as 8-bit grey, transparency on white; nothing when it is not this path's.
std::optional<std::string> grey_of(std::string_view bytes, int& width, int& height) {
    if (!ex::seen_as_stored(bytes)) return std::nullopt;
    const auto* data = reinterpret_cast<const l_uint8*>(bytes.data());
    l_int32 format = 0, w = 0, h = 0, bits = 0, samples = 0, colormap = 0;
    if (pixReadHeaderMem(data, bytes.size(), &format, &w, &h, &bits, &samples, &colormap) != 0)
        return std::nullopt;
    if (static_cast<double>(w) * static_cast<double>(h) > ex::kMaxPicturePixels)
        return std::nullopt;
    // CMYK JPEG: left to the full helper's colour handling.
    if (format == IFF_JFIF_JPEG && samples == 4) return std::nullopt;
    PixPtr pix = owned(pixReadMem(data, bytes.size()));
    if (!pix) return std::nullopt;
    if (pixGetDepth(pix.get()) == 32 && pixGetSpp(pix.get()) == 4)
        pix = owned(pixAlphaBlendUniform(pix.get(), 0xffffff00));
    if (pix) pix = owned(pixConvertTo8(pix.get(), 0));
    if (!pix) return std::nullopt;
    width = pixGetWidth(pix.get());
    height = pixGetHeight(pix.get());
    std::string grey(static_cast<std::size_t>(width) * static_cast<std::size_t>(height), '\0');
    const l_uint32* rows = pixGetData(pix.get());
    const int words_per_line = pixGetWpl(pix.get());
    for (int y = 0; y < height; ++y) {
        const l_uint32* line = rows + static_cast<std::size_t>(y) * words_per_line;
        char* to = grey.data() + static_cast<std::size_t>(y) * width;
        for (int x = 0; x < width; ++x) to[x] = static_cast<char>(GET_DATA_BYTE(line, x));
    }
    return grey;
}

int exit_code(HelperExit status) {
    return static_cast<int>(status);
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string_view> args;
    for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
    if (!ex::confine_helper(args)) return exit_code(HelperExit::Failed);
    if (args.size() == 1 && args[0] == "ocr") {
        // The helper writes nothing to standard error; the codecs under Leptonica might.
        setMsgSeverity(L_SEVERITY_NONE);
        if (const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC); null >= 0) {
            ::dup2(null, STDERR_FILENO);
            ::close(null);
        }
        std::string input;
        if (auto refused = ex::read_picture_input(input)) return exit_code(*refused);
        int width = 0, height = 0;
        if (auto grey = grey_of(input, width, height)) {
            auto lines = ex::recognize_grey(*grey, width, height);
            if (!lines) return exit_code(HelperExit::Failed);
            return exit_code(ex::write_everything(STDOUT_FILENO, ex::join_lines(*lines))
                                 ? HelperExit::Ok
                                 : HelperExit::Failed);
        }
        if (!ex::hand_back_input(input)) return exit_code(HelperExit::Failed);
    }
    ex::become("fennu-extract-full", argv);
    return exit_code(HelperExit::Failed);
}
