// Text recognition through Tesseract (English) of a grey picture.

#include "recognize_grey.hpp"

#include <dlfcn.h>
#include <leptonica/allheaders.h>
#include <tesseract/baseapi.h>
#include <tesseract/resultiterator.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>

#include "fennu/base/utf8.hpp"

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

struct Grey {
    int width = 0;
    int height = 0;
    std::vector<std::uint8_t> pixels;
    const std::uint8_t* row(int y) const {
        return pixels.data() + static_cast<std::size_t>(y) * static_cast<std::size_t>(width);
    }
};

Grey with_margin(std::string_view grey, int width, int height, int margin) {
    Grey out{width + 2 * margin, height + 2 * margin, {}};
    out.pixels.assign(static_cast<std::size_t>(out.width) * static_cast<std::size_t>(out.height),
                      255);
    for (int y = 0; y < height; ++y)
        std::memcpy(out.pixels.data() + static_cast<std::size_t>(y + margin) * out.width + margin,
                    grey.data() + static_cast<std::size_t>(y) * width,
                    static_cast<std::size_t>(width));
    return out;
}

// Catmull-Rom weights of the four neighbours around a position `t` (0..1) past the second.
std::array<float, 4> cubic_weights(double t) {
    const double t2 = t * t, t3 = t2 * t;
    return {static_cast<float>(-0.5 * t3 + t2 - 0.5 * t),
            static_cast<float>(1.5 * t3 - 2.5 * t2 + 1.0),
            static_cast<float>(-1.5 * t3 + 2.0 * t2 + 0.5 * t),
            static_cast<float>(0.5 * t3 - 0.5 * t2)};
}

struct Taps {
    std::vector<int> first;  // index of the first of four neighbours, clamped at the edges below
    std::vector<std::array<float, 4>> weights;
};

Taps cubic_taps(int to, double scale) {
    Taps taps;
    taps.first.resize(static_cast<std::size_t>(to));
    taps.weights.resize(static_cast<std::size_t>(to));
    for (int i = 0; i < to; ++i) {
        // Pixel centres line up: output centre i + 0.5 sits at input (i + 0.5) / scale.
        const double at = (i + 0.5) / scale - 0.5;
        const double base = std::floor(at);
        taps.first[i] = static_cast<int>(base) - 1;
        taps.weights[i] = cubic_weights(at - base);
    }
    return taps;
}

// Bicubic enlargement: letters a few pixels high keep their strokes apart, which the page layout
// needs to find their lines (a linear one loses whole lines of 8 px text).
Grey enlarged(const Grey& in, double scale) {
    Grey out;
    out.width = std::max(1, static_cast<int>(std::lround(in.width * scale)));
    out.height = std::max(1, static_cast<int>(std::lround(in.height * scale)));
    const Taps across = cubic_taps(out.width, scale);
    const Taps down = cubic_taps(out.height, scale);
    auto clamp_x = [&](int x) { return std::clamp(x, 0, in.width - 1); };
    auto clamp_y = [&](int y) { return std::clamp(y, 0, in.height - 1); };
    std::vector<float> rows(static_cast<std::size_t>(in.height) * out.width);
    for (int y = 0; y < in.height; ++y) {
        const std::uint8_t* row = in.row(y);
        float* to = rows.data() + static_cast<std::size_t>(y) * out.width;
        for (int x = 0; x < out.width; ++x) {
            const int f = across.first[x];
            const auto& w = across.weights[x];
            to[x] = w[0] * row[clamp_x(f)] + w[1] * row[clamp_x(f + 1)] +
                    w[2] * row[clamp_x(f + 2)] + w[3] * row[clamp_x(f + 3)];
        }
    }
    out.pixels.resize(static_cast<std::size_t>(out.width) * out.height);
    for (int y = 0; y < out.height; ++y) {
        const int f = down.first[y];
        const auto& w = down.weights[y];
        const float* r[4];
        for (int k = 0; k < 4; ++k)
            r[k] = rows.data() + static_cast<std::size_t>(clamp_y(f + k)) * out.width;
        std::uint8_t* to = out.pixels.data() + static_cast<std::size_t>(y) * out.width;
        for (int x = 0; x < out.width; ++x) {
            const float v = w[0] * r[0][x] + w[1] * r[1][x] + w[2] * r[2][x] + w[3] * r[3][x];
            to[x] = static_cast<std::uint8_t>(std::clamp(v + 0.5f, 0.0f, 255.0f));
        }
    }
    return out;
}

std::string trimmed_line(const char* text) {
    std::string_view line = text == nullptr ? std::string_view() : std::string_view(text);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r' || line.back() == ' '))
        line.remove_suffix(1);
    return std::string(line);
}

}  // namespace

Outcome<std::vector<std::string>> recognize_grey(std::string_view grey, int width, int height) {
    if (width <= 0 || height <= 0 ||
        grey.size() != static_cast<std::size_t>(width) * static_cast<std::size_t>(height))
        return JobFailure::failed("unexpected pixel layout");
    const double scale = enlargement_for(typical_glyph_height(grey, width, height));
    // A dark line along the picture's edge (a window's frame in a screenshot) makes the page
    // layout read the whole picture as one graphic and return no text: a white margin keeps
    // every line off the edge.
    Grey page = with_margin(grey, width, height, kMargin);
    if (scale > 1.0) page = enlarged(page, scale);
    using PixPtr = std::unique_ptr<PIX, void (*)(PIX*)>;
    PixPtr pix(pixCreate(page.width, page.height, 8), [](PIX* p) { pixDestroy(&p); });
    if (!pix) return JobFailure::failed("out of memory");
    l_uint32* data = pixGetData(pix.get());
    const int words_per_line = pixGetWpl(pix.get());
    for (int y = 0; y < page.height; ++y) {
        l_uint32* line = data + static_cast<std::size_t>(y) * words_per_line;
        const std::uint8_t* row = page.row(y);
        for (int x = 0; x < page.width; ++x) SET_DATA_BYTE(line, x, row[x]);
    }
    // One engine per process: loading the language data is the slow part.
    static Recognizer recognizer;
    static const bool started = recognizer.start();
    if (!started) return JobFailure::failed("text recognition unavailable");
    tesseract::TessBaseAPI& api = recognizer.api();
    api.SetPageSegMode(tesseract::PSM_AUTO);
    api.SetImage(pix.get());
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

std::string join_lines(const std::vector<std::string>& lines) {
    std::string text;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        if (i > 0) text += '\n';
        for (char c : lines[i]) text += (c == '\r' || c == '\n') ? ' ' : c;
    }
    return text;
}

}  // namespace fennu::extract
