#pragma once
// Text recognition of one picture, and how its lines become text.

#include <string>
#include <string_view>
#include <vector>

#include <vips/vips8>

#include "outcome.hpp"

namespace fennu::extract {

// The text lines found in encoded picture bytes (any format libvips reads), top to bottom.
Outcome<std::vector<std::string>> recognize_text(std::string_view picture);
// The same for a decoded picture.
Outcome<std::vector<std::string>> recognize_text(const vips::VImage& picture);

// The median height in pixels of the glyph-sized ink shapes of an 8-bit grey picture (dark on
// light or light on dark), or 0 when there are too few to tell.
double typical_glyph_height(std::string_view grey, int width, int height);

// Line breaks inside a line become spaces; lines are joined with "\n", none at the end.
std::string join_lines(const std::vector<std::string>& lines);

}  // namespace fennu::extract
