#pragma once
// Scanned PDF pages: which pages have almost no text of their own, and their rendered images.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "outcome.hpp"

namespace fennu::extract {

inline constexpr std::size_t kLowTextBelow = 16;  // letters and digits on a page
inline constexpr std::size_t kMaxRenderedPages = 100;
inline constexpr int kPageTargetWidth = 1240;
inline constexpr int kPageTargetHeight = 2400;
inline constexpr int kMaxPageSide = 2400;
inline constexpr std::uint32_t kMaxPageJpegBytes = 4'194'304;
inline constexpr std::uint32_t kMoreThanMaxPagesFlag = 2;

// Where the `ScanPages` stream goes; flushed after the header and after each page.
class PageSink {
  public:
    virtual ~PageSink() = default;
    virtual Status write(std::string_view bytes) = 0;
    virtual Status flush() = 0;
};

struct PixelSize {
    int width = 0;
    int height = 0;
    bool operator==(const PixelSize&) const = default;
};

// The pixel size of a page of `w` x `h` points (already swapped for rotation).
PixelSize page_pixel_size(double w, double h);

// Selects the low-text pages of a PDF and writes the `ScanPages` stream of their images; writes
// nothing when no page is selected.
Status render_pdf_pages(std::string_view pdf, PageSink& sink);

struct ScanPages {
    std::uint32_t flags = 0;
    std::uint32_t page_count = 0;
    std::vector<PixelSize> sizes;
    std::vector<std::string_view> jpegs;  // into the parsed bytes
};

// Reads back a whole `ScanPages` stream, checking every field.
Outcome<ScanPages> parse_scan_pages(std::string_view stream);

}  // namespace fennu::extract
