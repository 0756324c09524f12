// Pictures decoded by libvips, read by the recognizer as grey.

#include "recognize.hpp"

#include "pictures.hpp"

namespace fennu::extract {

Outcome<std::vector<std::string>> recognize_text(const vips::VImage& picture) {
    std::string pixels;
    int width = 0, height = 0;
    try {
        vips::VImage grey = picture;
        // Transparent areas become white paper; flatten's default background is black, which would
        // hide dark letters.
        if (grey.has_alpha()) grey = grey.flatten(vips::VImage::option()->set("background", 255.0));
        grey = grey.colourspace(VIPS_INTERPRETATION_B_W);
        // recognize_grey insists on width x height bytes: a 640x480 picture must give 307200, and
        // a second band would double that and be refused.
        if (grey.bands() > 1) grey = grey.extract_band(0);
        grey = grey.cast(VIPS_FORMAT_UCHAR);
        std::size_t size = 0;
        // libvips works lazily, so damaged data may only throw here; the returned buffer is the
        // caller's to free.
        void* data = grey.write_to_memory(&size);
        pixels.assign(static_cast<const char*>(data), size);
        g_free(data);
        width = grey.width();
        height = grey.height();
    } catch (const vips::VError&) {
        // The libvips error buffer accumulates, so leftover text would show up in a later
        // failure's message.
        vips_error_clear();
        return JobFailure::failed("picture could not be decoded");
    }
    return recognize_grey(pixels, width, height);
}

Outcome<std::vector<std::string>> recognize_text(std::string_view picture) {
    auto image = open_picture(picture);
    if (!image) return image.failure();
    return recognize_text(*image);
}

}  // namespace fennu::extract
