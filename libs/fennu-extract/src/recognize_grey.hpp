#pragma once
// Text recognition of a grey picture, and how its lines become text. Needs no picture library
// beyond Tesseract's own.

#include <string>
#include <string_view>
#include <vector>

#include "outcome.hpp"

namespace fennu::extract {

// The text lines found in an 8-bit grey picture (`width` x `height` bytes, rows top to bottom).
Outcome<std::vector<std::string>> recognize_grey(std::string_view grey, int width, int height);

// The mean height in pixels of the middle half of the glyph-sized ink shapes of an 8-bit grey
// picture (dark on light or light on dark), or 0 when there are too few to tell.
double typical_glyph_height(std::string_view grey, int width, int height);

// Line breaks inside a line become spaces; lines are joined with "\n", none at the end.
std::string join_lines(const std::vector<std::string>& lines);

}  // namespace fennu::extract
