// Modes "image-jpeg", "image-thumbnail" and "photo-info".

#include <optional>

#include "modes.hpp"
#include "photo_facts.hpp"
#include "pictures.hpp"

namespace fennu::extract {
namespace {

constexpr int kStoredLongestSide = 2048;
constexpr int kThumbnailLongestSide = 192;

// Each step returns its failure at once, so nothing reaches the output until the whole JPEG has
// been encoded. `longest` is the one difference between the two modes that call this.
Status convert_image(std::string_view bytes, int longest, Output& out) {
    auto picture = picture_thumbnail(bytes, longest);
    if (!picture) return picture.failure();
    auto jpeg = encode_jpeg(*picture, std::nullopt);
    if (!jpeg) return jpeg.failure();
    return out.write(*jpeg);
}

}  // namespace

Status run_image_jpeg(std::string_view image, Output& out) {
    return convert_image(image, kStoredLongestSide, out);
}

Status run_image_thumbnail(std::string_view image, Output& out) {
    return convert_image(image, kThumbnailLongestSide, out);
}

// Reading the facts has no failure branch here: whatever it returns is serialized, and the status
// is that of the write.
Status run_photo_info(std::string_view image, Output& out) {
    return out.write(photo_wire(read_photo_facts(image)));
}

}  // namespace fennu::extract
