// Text recognition through Tesseract (English).

#include "recognize.hpp"

#include <dlfcn.h>
#include <leptonica/allheaders.h>
#include <tesseract/baseapi.h>
#include <tesseract/resultiterator.h>

#include <algorithm>
#include <array>
#include <memory>

#include "fennu/base/utf8.hpp"
#include "pictures.hpp"

namespace fennu::extract {
namespace {

// Letters whose typical glyph is shorter than this many pixels lose words; enlarging further only
// costs time (measured on DejaVu Sans screenshots: a 12 px font reads in full, 11 px loses words
// and reads in full at 1.25x, 9 px at 1.5x).
constexpr double kReadableGlyphHeight = 8.0;
constexpr double kMaxEnlargement = 2.0;
constexpr int kMargin = 10;

// Tesseract runs its networks on OpenMP threads, one set per core; the helper reads on one, as
// the application keeps recognition to one run at a time. No parallel region may then start a
// team. The runtime is looked up rather than linked: it is only there when Tesseract uses it.
void limit_recognition_threads() {
    void* runtime = ::dlopen("libgomp.so.1", RTLD_LAZY | RTLD_NOLOAD);
    if (runtime == nullptr) return;
    using SetLevels = void (*)(int);
    if (auto set_levels =
            reinterpret_cast<SetLevels>(::dlsym(runtime, "omp_set_max_active_levels")))
        set_levels(0);
    ::dlclose(runtime);
}

class Recognizer {
  public:
    bool start() {
        limit_recognition_threads();
        std::vector<std::string> names = {"debug_file"};
        std::vector<std::string> values = {"/dev/null"};
        // Standard error stays silent; the data path is the one Tesseract was built with.
        return api_.Init(nullptr, "eng", tesseract::OEM_LSTM_ONLY, nullptr, 0, &names, &values,
                         false) == 0;
    }
    tesseract::TessBaseAPI& api() { return api_; }
    ~Recognizer() { api_.End(); }

  private:
    tesseract::TessBaseAPI api_;
};

// Otsu's threshold of an 8-bit histogram: the level that best splits it into two classes.
int otsu_level(const std::array<std::uint64_t, 256>& histogram, std::uint64_t total) {
    double sum = 0;
    for (int i = 0; i < 256; ++i) sum += static_cast<double>(i) * static_cast<double>(histogram[i]);
    double below_sum = 0, best = -1;
    std::uint64_t below = 0;
    int level = 128;
    for (int t = 0; t < 256; ++t) {
        below += histogram[t];
        below_sum += static_cast<double>(t) * static_cast<double>(histogram[t]);
        if (below == 0 || below == total) continue;
        const double w0 = static_cast<double>(below), w1 = static_cast<double>(total - below);
        const double m0 = below_sum / w0, m1 = (sum - below_sum) / w1;
        const double between = w0 * w1 * (m0 - m1) * (m0 - m1);
        if (between > best) {
            best = between;
            level = t + 1;
        }
    }
    return level;
}

}  // namespace

double typical_glyph_height(std::string_view grey, int width, int height) {
    if (width <= 0 || height <= 0 ||
        grey.size() != static_cast<std::size_t>(width) * static_cast<std::size_t>(height))
        return 0;
    std::array<std::uint64_t, 256> histogram{};
    for (char c : grey) ++histogram[static_cast<unsigned char>(c)];
    const int level = otsu_level(histogram, grey.size());
    std::uint64_t dark = 0;
    for (int i = 0; i < level; ++i) dark += histogram[i];
    // Text is the lesser side: dark letters on a light page, or light ones in a dark window.
    const bool text_is_dark = dark * 2 <= grey.size();
    std::unique_ptr<PIX, void (*)(PIX*)> ink(pixCreate(width, height, 1),
                                             [](PIX* p) { pixDestroy(&p); });
    if (!ink) return 0;
    l_uint32* data = pixGetData(ink.get());
    const int words_per_line = pixGetWpl(ink.get());
    const auto* pixels = reinterpret_cast<const unsigned char*>(grey.data());
    for (int y = 0; y < height; ++y) {
        l_uint32* line = data + static_cast<std::size_t>(y) * words_per_line;
        const unsigned char* row = pixels + static_cast<std::size_t>(y) * width;
        for (int x = 0; x < width; ++x)
            if ((row[x] < level) == text_is_dark) SET_DATA_BIT(line, x);
    }
    std::unique_ptr<BOXA, void (*)(BOXA*)> boxes(pixConnCompBB(ink.get(), 8),
                                                 [](BOXA* b) { boxaDestroy(&b); });
    if (!boxes) return 0;
    std::vector<int> heights;
    const int count = boxaGetCount(boxes.get());
    for (int i = 0; i < count; ++i) {
        l_int32 x = 0, y = 0, w = 0, h = 0;
        if (boxaGetBoxGeometry(boxes.get(), i, &x, &y, &w, &h) != 0) continue;
        // Glyph-like: not a speck, not a rule, a frame or a picture.
        if (h >= 3 && h <= 200 && w <= 3 * h) heights.push_back(h);
    }
    if (heights.size() < 8) return 0;
    // The mean of the middle half: steadier than the median, and finer than whole pixels.
    std::sort(heights.begin(), heights.end());
    const std::size_t from = heights.size() / 4, to = heights.size() - heights.size() / 4;
    double sum = 0;
    for (std::size_t i = from; i < to; ++i) sum += heights[i];
    return sum / static_cast<double>(to - from);
}

namespace {

double enlargement_for(double glyph_height) {
    if (glyph_height <= 0 || glyph_height >= kReadableGlyphHeight) return 1.0;
    return std::min(kMaxEnlargement, kReadableGlyphHeight / glyph_height);
}

std::string pixels_of(const vips::VImage& image) {
    std::size_t size = 0;
    void* data = image.write_to_memory(&size);
    std::string pixels(static_cast<const char*>(data), size);
    g_free(data);
    return pixels;
}

// Grey, 8-bit, enlarged only as far as small letters need: what Tesseract reads best.
Outcome<std::string> prepared_pixels(const vips::VImage& picture, int& width, int& height) {
    try {
        vips::VImage grey = picture;
        if (grey.has_alpha()) grey = grey.flatten(vips::VImage::option()->set("background", 255.0));
        grey = grey.colourspace(VIPS_INTERPRETATION_B_W);
        if (grey.bands() > 1) grey = grey.extract_band(0);
        grey = grey.cast(VIPS_FORMAT_UCHAR);
        std::string pixels = pixels_of(grey);
        const double scale =
            enlargement_for(typical_glyph_height(pixels, grey.width(), grey.height()));
        grey = vips::VImage::new_from_memory(pixels.data(), pixels.size(), grey.width(),
                                             grey.height(), 1, VIPS_FORMAT_UCHAR);
        // A dark line along the picture's edge (a window's frame in a screenshot) makes the page
        // layout read the whole picture as one graphic and return no text: a white margin keeps
        // every line off the edge.
        grey = grey.embed(kMargin, kMargin, grey.width() + 2 * kMargin, grey.height() + 2 * kMargin,
                          vips::VImage::option()
                              ->set("extend", VIPS_EXTEND_BACKGROUND)
                              ->set("background", 255.0));
        if (scale > 1.0)
            grey = grey.resize(scale, vips::VImage::option()->set("kernel", VIPS_KERNEL_CUBIC));
        std::string prepared = pixels_of(grey);
        width = grey.width();
        height = grey.height();
        if (prepared.size() != static_cast<std::size_t>(width) * static_cast<std::size_t>(height))
            return JobFailure::failed("unexpected pixel layout");
        return prepared;
    } catch (const vips::VError&) {
        vips_error_clear();
        return JobFailure::failed("picture could not be decoded");
    }
}

std::string trimmed_line(const char* text) {
    std::string_view line = text == nullptr ? std::string_view() : std::string_view(text);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r' || line.back() == ' '))
        line.remove_suffix(1);
    return std::string(line);
}

}  // namespace

Outcome<std::vector<std::string>> recognize_text(const vips::VImage& picture) {
    int width = 0, height = 0;
    auto pixels = prepared_pixels(picture, width, height);
    if (!pixels) return pixels.failure();
    // One engine per process: loading the language data is the slow part.
    static Recognizer recognizer;
    static const bool started = recognizer.start();
    if (!started) return JobFailure::failed("text recognition unavailable");
    tesseract::TessBaseAPI& api = recognizer.api();
    api.SetPageSegMode(tesseract::PSM_AUTO);
    api.SetImage(reinterpret_cast<const unsigned char*>(pixels->data()), width, height, 1, width);
    api.SetSourceResolution(300);
    if (api.Recognize(nullptr) != 0) {
        api.Clear();
        return JobFailure::failed("text recognition failed");
    }
    std::vector<std::string> lines;
    std::unique_ptr<tesseract::ResultIterator> it(api.GetIterator());
    if (!it) return lines;
    do {
        const std::unique_ptr<char[]> text(it->GetUTF8Text(tesseract::RIL_TEXTLINE));
        std::string line = trimmed_line(text.get());
        if (!line.empty() && base::utf8::trim(line).size() > 0) lines.push_back(std::move(line));
    } while (it->Next(tesseract::RIL_TEXTLINE));
    it.reset();
    api.Clear();
    return lines;
}

Outcome<std::vector<std::string>> recognize_text(std::string_view picture) {
    auto image = open_picture(picture);
    if (!image) return image.failure();
    return recognize_text(*image);
}

std::string join_lines(const std::vector<std::string>& lines) {
    std::string text;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        if (i > 0) text += '\n';
        for (char c : lines[i]) text += (c == '\r' || c == '\n') ? ' ' : c;
    }
    return text;
}

}  // namespace fennu::extract
