#pragma once
// Pictures through libvips: decoding within a pixel budget, orientation, JPEG encoding.

#include <optional>
#include <string>
#include <string_view>

#include <vips/vips8>

#include "outcome.hpp"
#include "picture_budget.hpp"

namespace fennu::extract {

// libvips, started once per process with its warnings silenced.
void start_vips();

// The picture's first frame, upright (orientation tag applied), decoded lazily. Fails for bytes
// that are no picture and for a header over the pixel budget.
Outcome<vips::VImage> open_picture(std::string_view bytes);

// Shrunk on load so that its longest side is at most `longest` (never enlarged), upright.
Outcome<vips::VImage> picture_thumbnail(std::string_view bytes, int longest);

// JPEG bytes of an image; `quality` 1..100, or the encoder's default.
Outcome<std::string> encode_jpeg(const vips::VImage& image, std::optional<int> quality);

// Page images are written at 0.82.
inline constexpr int kPageJpegQuality = 82;

}  // namespace fennu::extract
