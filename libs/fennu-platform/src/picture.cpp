/*
 * Converts pictures to and from PNG through libpng's simplified API, with a zeroed png_image
 * carrying each call's state. Both directions use tightly packed RGBA rows, and failures give the
 * error value 0.
 */
#include "picture.hpp"

#include <png.h>

#include <cstring>

namespace fennu::platform {

std::expected<std::vector<uint8_t>, int> encode_png(const Picture& picture) {
    png_image image;
    std::memset(&image, 0, sizeof image);
    image.version = PNG_IMAGE_VERSION;
    image.width = picture.width;
    image.height = picture.height;
    image.format = PNG_FORMAT_RGBA;
    png_alloc_size_t size = 0;
    // The first pass only asks for the size; the second writes and sets the real length, to which
    // the buffer is then cut.
    if (!png_image_write_get_memory_size(image, size, 0, picture.rgba.data(), 0, nullptr))
        return std::unexpected(0);
    std::vector<uint8_t> out(size);
    if (!png_image_write_to_memory(&image, out.data(), &size, 0, picture.rgba.data(), 0, nullptr))
        return std::unexpected(0);
    out.resize(size);
    return out;
}

std::expected<Picture, int> decode_png(std::span<const uint8_t> png) {
    png_image image;
    std::memset(&image, 0, sizeof image);
    image.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_memory(&image, png.data(), png.size()))
        return std::unexpected(0);
    // Widened before multiplying: 65536 by 65536 would wrap to 0 in 32 bits and pass. The check
    // comes before the pixel buffer is allocated.
    if (static_cast<uint64_t>(image.width) * image.height > kMaxPicturePixels) {
        png_image_free(&image);
        return std::unexpected(0);
    }
    image.format = PNG_FORMAT_RGBA;
    Picture picture{image.width, image.height, {}};
    picture.rgba.resize(PNG_IMAGE_SIZE(image));
    if (!png_image_finish_read(&image, nullptr, picture.rgba.data(), 0, nullptr)) {
        png_image_free(&image);
        return std::unexpected(0);
    }
    return picture;
}

}  // namespace fennu::platform
