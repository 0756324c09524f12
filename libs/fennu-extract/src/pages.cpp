// Rendering of low-text PDF pages through Poppler.

#include "pages.hpp"

#include <poppler-document.h>
#include <poppler-global.h>
#include <poppler-image.h>
#include <poppler-page-renderer.h>
#include <poppler-page.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <memory>

#include "fennu/base/utf8.hpp"
#include "pdf_document.hpp"
#include "pictures.hpp"

namespace fennu::extract {
namespace {

// Finds the PDF pages with little text, renders them as JPEGs and writes them as a binary stream,
// which parse_scan_pages can read back. The stream holds flags, the document's page count and the
// image count, then each image's width and height, then each image's length and bytes, with
// numbers as 32 bits, lowest byte first. All sizes precede the first image, so every page is
// planned before anything is written, and each rendering must match its plan exactly. Pages are
// then rendered and flushed one at a time.
void put_u32(std::string& out, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) out += static_cast<char>((v >> (8 * i)) & 0xff);
}

// Starts at the highest byte, so 01 02 00 00 reads as 0x0201, or 513. The caller must have checked
// that four bytes remain at this position.
std::uint32_t get_u32(std::string_view in, std::size_t at) {
    std::uint32_t v = 0;
    for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(in[at + i]);
    return v;
}

// Counting stops at the limit, so a long page is not scanned to its end: 15 letters or digits
// select a page, 16 do not. A page that cannot be opened counts as low on text, which leaves
// plan_page to report the failure.
bool has_little_text(const poppler::page* page) {
    if (page == nullptr) return true;
    const poppler::byte_array utf8 = page->text().to_utf8();
    const std::string_view text(utf8.data(), utf8.size());
    std::size_t count = 0;
    for (std::size_t pos = 0; pos < text.size() && count < kLowTextBelow;)
        if (base::utf8::is_letter_or_digit(base::utf8::next(text, pos))) ++count;
    return count < kLowTextBelow;
}

struct PagePlan {
    int index = 0;
    double scale = 1;
    PixelSize size;
};

Outcome<PagePlan> plan_page(const poppler::document& document, int index) {
    std::unique_ptr<poppler::page> page(document.create_page(index));
    if (!page) return JobFailure::failed("page unavailable");
    const poppler::rectf box = page->page_rect(poppler::crop_box);
    double w = box.width();
    double h = box.height();
    const auto orientation = page->orientation();
    // These two are the quarter turns, where the width and height of the box change places in the
    // rendered page.
    if (orientation == poppler::page::landscape || orientation == poppler::page::seascape)
        std::swap(w, h);
    if (!std::isfinite(w) || !std::isfinite(h) || w <= 0 || h <= 0)
        return JobFailure::failed("page without a size");
    // Must stay the same formula as in page_pixel_size, or the drawing would not fill its planned
    // pixels. A page of 595 x 842 points gives min(2.084, 2.850) = 2.084 and so 1240 x 1755
    // pixels.
    const double scale =
        std::min(kPageTargetWidth / std::max(w, 1.0), kPageTargetHeight / std::max(h, 1.0));
    return PagePlan{index, scale, page_pixel_size(w, h)};
}

// The page as RGB pixels of exactly the planned size, on white.
Outcome<std::string> render_page(const poppler::document& document, const PagePlan& plan) {
    std::unique_ptr<poppler::page> page(document.create_page(plan.index));
    if (!page) return JobFailure::failed("page unavailable");
    poppler::page_renderer renderer;
    renderer.set_render_hint(poppler::page_renderer::antialiasing, true);
    renderer.set_render_hint(poppler::page_renderer::text_antialiasing, true);
    renderer.set_image_format(poppler::image::format_rgb24);
    renderer.set_paper_color(0xffffffff);
    // A point is 1/72 inch, so scale 1 means one pixel per point; 2.084 gives about 150 dpi.
    const double dpi = 72.0 * plan.scale;
    poppler::image image =
        renderer.render_page(page.get(), dpi, dpi, 0, 0, plan.size.width, plan.size.height);
    // The header with the planned size is already written by now, so an image of another size
    // cannot be accepted.
    if (!image.is_valid() || image.width() != plan.size.width ||
        image.height() != plan.size.height || image.format() != poppler::image::format_rgb24)
        return JobFailure::failed("page could not be rendered");
    const auto row = static_cast<std::size_t>(plan.size.width) * 3;
    std::string pixels;
    pixels.reserve(row * static_cast<std::size_t>(plan.size.height));
    // Copied row by row because the image's rows may be padded, while the encoder is given tightly
    // packed pixels.
    for (int y = 0; y < plan.size.height; ++y)
        pixels.append(image.const_data() + static_cast<std::size_t>(y) * image.bytes_per_row(),
                      row);
    return pixels;
}

Outcome<std::string> page_jpeg(const poppler::document& document, const PagePlan& plan) {
    auto pixels = render_page(document, plan);
    if (!pixels) return pixels.failure();
    start_vips();
    try {
        // libvips does not copy this memory, so the pixels must stay alive until the encoding is
        // over.
        const vips::VImage image =
            vips::VImage::new_from_memory(pixels->data(), pixels->size(), plan.size.width,
                                          plan.size.height, 3, VIPS_FORMAT_UCHAR);
        return encode_jpeg(image, kPageJpegQuality);
    } catch (const vips::VError&) {
        // libvips gathers error text in a buffer of its own, which would otherwise keep this
        // message.
        vips_error_clear();
        return JobFailure::failed("page could not be encoded");
    }
}

// Replaces the sink's own failure, whatever its kind, with a plain Failed.
Status written(Status status) {
    if (!status) return JobFailure::failed("output closed");
    return status;
}

}  // namespace

// Fits the page into the target box with its proportions kept. The clamp matters for extreme
// shapes: 10000 x 1 points scale by 0.124, and the height, which would round to 0, becomes 1.
PixelSize page_pixel_size(double w, double h) {
    w = std::max(w, 1.0);
    h = std::max(h, 1.0);
    const double scale = std::min(kPageTargetWidth / w, kPageTargetHeight / h);
    auto side = [](double v) {
        return static_cast<int>(std::clamp(std::round(v), 1.0, double{kMaxPageSide}));
    };
    return {side(w * scale), side(h * scale)};
}

Status render_pdf_pages(std::string_view pdf, PageSink& sink) {
    auto opened = open_pdf(pdf);
    if (!opened) return opened.failure();
    const std::unique_ptr<poppler::document>& document = *opened;

    const int page_count = document->pages();
    std::vector<int> selected;
    for (int i = 0; i < page_count; ++i) {
        std::unique_ptr<poppler::page> page(document->create_page(i));
        if (has_little_text(page.get())) selected.push_back(i);
    }
    if (selected.empty()) return done();

    // Exactly 100 selected pages do not set the flag; with 101 the first 100 are kept and it is
    // set.
    const bool more = selected.size() > kMaxRenderedPages;
    if (more) selected.resize(kMaxRenderedPages);
    std::vector<PagePlan> plans;
    // A page that cannot be planned ends the job here, before any output.
    for (int index : selected) {
        auto plan = plan_page(*document, index);
        if (!plan) return plan.failure();
        plans.push_back(*plan);
    }

    std::string header;
    put_u32(header, more ? kMoreThanMaxPagesFlag : 0);
    put_u32(header, static_cast<std::uint32_t>(page_count));
    put_u32(header, static_cast<std::uint32_t>(plans.size()));
    for (const PagePlan& plan : plans) {
        put_u32(header, static_cast<std::uint32_t>(plan.size.width));
        put_u32(header, static_cast<std::uint32_t>(plan.size.height));
    }
    if (auto ok = written(sink.write(header)); !ok) return ok;
    // Lets the receiver have the header before the first, slower rendering starts.
    if (auto ok = written(sink.flush()); !ok) return ok;

    for (const PagePlan& plan : plans) {
        auto jpeg = page_jpeg(*document, plan);
        if (!jpeg) return jpeg.failure();
        std::string record;
        put_u32(record, static_cast<std::uint32_t>(jpeg->size()));
        if (auto ok = written(sink.write(record)); !ok) return ok;
        if (auto ok = written(sink.write(*jpeg)); !ok) return ok;
        if (auto ok = written(sink.flush()); !ok) return ok;
    }
    return done();
}

// Checks lengths before each read and returns views, not copies, so the stream must outlive the
// result. An error anywhere rejects the whole stream.
Outcome<ScanPages> parse_scan_pages(std::string_view stream) {
    const auto bad = [] { return JobFailure::failed("malformed page stream"); };
    if (stream.size() < 12) return bad();
    ScanPages pages;
    pages.flags = get_u32(stream, 0);
    pages.page_count = get_u32(stream, 4);
    const std::uint32_t n = get_u32(stream, 8);
    // A count of 0 is malformed because the writer sends nothing at all when no page is selected.
    if (pages.flags > 3 || n < 1 || n > kMaxRenderedPages) return bad();
    // A page count of 0 is let through without the comparison.
    if (pages.page_count != 0 && pages.page_count < n) return bad();
    std::size_t at = 12;
    if (stream.size() - at < 8ull * n) return bad();
    for (std::uint32_t i = 0; i < n; ++i, at += 8) {
        const auto w = get_u32(stream, at), h = get_u32(stream, at + 4);
        if (w < 1 || w > kMaxPageSide || h < 1 || h > kMaxPageSide) return bad();
        pages.sizes.push_back({static_cast<int>(w), static_cast<int>(h)});
    }
    for (std::uint32_t i = 0; i < n; ++i) {
        if (stream.size() - at < 4) return bad();
        const std::uint32_t length = get_u32(stream, at);
        at += 4;
        // Comparing with the bytes left, not adding to the position, avoids overflow; the position
        // is never past the end here.
        if (length < 1 || length > kMaxPageJpegBytes || stream.size() - at < length) return bad();
        const std::string_view jpeg = stream.substr(at, length);
        if (!jpeg.starts_with("\xff\xd8\xff")) return bad();
        pages.jpegs.push_back(jpeg);
        at += length;
    }
    // Bytes left after the last image also make the stream malformed.
    if (at != stream.size()) return bad();
    return pages;
}

}  // namespace fennu::extract
