#include "pictures.hpp"

#include <glib.h>

#include <mutex>

namespace fennu::extract {
namespace {

void drop_log_message(const gchar*, GLogLevelFlags, const gchar*, gpointer) {}

bool over_pixel_budget(const vips::VImage& image) {
    return static_cast<double>(image.width()) * static_cast<double>(image.height()) >
           kMaxPicturePixels;
}

// A blob over caller-owned bytes, without a copy; the bytes outlive every use here.
struct BorrowedBlob {
    explicit BorrowedBlob(std::string_view bytes)
        : blob(vips_blob_new(nullptr, bytes.data(), bytes.size())) {}
    ~BorrowedBlob() { vips_area_unref(VIPS_AREA(blob)); }
    BorrowedBlob(const BorrowedBlob&) = delete;
    BorrowedBlob& operator=(const BorrowedBlob&) = delete;
    VipsBlob* blob;
};

// JPEG has no alpha: transparent parts show white, as on a page.
vips::VImage without_alpha(const vips::VImage& image) {
    if (!image.has_alpha()) return image;
    return image.flatten(vips::VImage::option()->set("background", 255.0));
}

}  // namespace

void start_vips() {
    static std::once_flag once;
    std::call_once(once, [] {
        // The helper writes nothing to standard error.
        g_log_set_default_handler(drop_log_message, nullptr);
        g_log_set_handler(
            "VIPS",
            static_cast<GLogLevelFlags>(G_LOG_LEVEL_MASK | G_LOG_FLAG_FATAL | G_LOG_FLAG_RECURSION),
            drop_log_message, nullptr);
        vips_init("fennu-extract");
        // One picture per process: nothing to reuse between operations.
        vips_cache_set_max(0);
    });
}

Outcome<vips::VImage> open_picture(std::string_view bytes) {
    start_vips();
    try {
        // Decoded in memory, never into a temporary file: the helper writes nowhere else. Only
        // the header is read here; pixels are decoded when first used.
        vips::VImage image = vips::VImage::new_from_buffer(
            bytes.data(), bytes.size(), "", vips::VImage::option()->set("memory", true));
        if (over_pixel_budget(image)) return JobFailure::failed("too many pixels");
        return image.autorot();
    } catch (const vips::VError&) {
        vips_error_clear();
        return JobFailure::failed("not a picture");
    }
}

Outcome<vips::VImage> picture_thumbnail(std::string_view bytes, int longest) {
    auto header = open_picture(bytes);
    if (!header) return header;
    try {
        BorrowedBlob blob(bytes);
        return vips::VImage::thumbnail_buffer(
            blob.blob, longest,
            vips::VImage::option()->set("height", longest)->set("size", VIPS_SIZE_DOWN));
    } catch (const vips::VError&) {
        vips_error_clear();
        return JobFailure::failed("no thumbnail");
    }
}

Outcome<std::string> encode_jpeg(const vips::VImage& image, std::optional<int> quality) {
    start_vips();
    try {
        auto* options = vips::VImage::option()->set("strip", true);
        if (quality) options->set("Q", *quality);
        VipsBlob* blob = without_alpha(image).jpegsave_buffer(options);
        std::size_t size = 0;
        const void* data = vips_blob_get(blob, &size);
        std::string jpeg(static_cast<const char*>(data), size);
        vips_area_unref(VIPS_AREA(blob));
        return jpeg;
    } catch (const vips::VError&) {
        vips_error_clear();
        return JobFailure::failed("JPEG encoding failed");
    }
}

}  // namespace fennu::extract
