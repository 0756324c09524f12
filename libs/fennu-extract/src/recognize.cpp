// Text recognition through Tesseract (English).

#include "recognize.hpp"

#include <tesseract/baseapi.h>
#include <tesseract/resultiterator.h>

#include <algorithm>
#include <memory>

#include "fennu/base/utf8.hpp"
#include "pictures.hpp"

namespace fennu::extract {
namespace {

// Small pictures (screenshots, scanned pages, video frames) are read far better at twice their
// size; larger ones already have letters big enough, and doubling them costs seconds.
constexpr int kUpscaleBelowLongestSide = 2500;
constexpr int kMargin = 10;

class Recognizer {
  public:
    bool start() {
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

// Grey, 8-bit, enlarged when small: what Tesseract reads best.
Outcome<std::string> prepared_pixels(const vips::VImage& picture, int& width, int& height) {
    try {
        vips::VImage grey = picture;
        if (grey.has_alpha()) grey = grey.flatten(vips::VImage::option()->set("background", 255.0));
        grey = grey.colourspace(VIPS_INTERPRETATION_B_W);
        if (grey.bands() > 1) grey = grey.extract_band(0);
        grey = grey.cast(VIPS_FORMAT_UCHAR);
        // A dark line along the picture's edge (a window's frame in a screenshot) makes the page
        // layout read the whole picture as one graphic and return no text: a white margin keeps
        // every line off the edge.
        grey = grey.embed(kMargin, kMargin, grey.width() + 2 * kMargin, grey.height() + 2 * kMargin,
                          vips::VImage::option()
                              ->set("extend", VIPS_EXTEND_BACKGROUND)
                              ->set("background", 255.0));
        if (std::max(grey.width(), grey.height()) <= kUpscaleBelowLongestSide)
            grey = grey.resize(2.0, vips::VImage::option()->set("kernel", VIPS_KERNEL_CUBIC));
        std::size_t size = 0;
        void* data = grey.write_to_memory(&size);
        std::string pixels(static_cast<const char*>(data), size);
        g_free(data);
        width = grey.width();
        height = grey.height();
        if (pixels.size() != static_cast<std::size_t>(width) * static_cast<std::size_t>(height))
            return JobFailure::failed("unexpected pixel layout");
        return pixels;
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
