#pragma once
// Text recognition of one picture decoded by libvips.

#include <string>
#include <string_view>
#include <vector>

#include <vips/vips8>

#include "outcome.hpp"
#include "recognize_grey.hpp"

namespace fennu::extract {

// The text lines found in encoded picture bytes (any format libvips reads), top to bottom.
Outcome<std::vector<std::string>> recognize_text(std::string_view picture);
// The same for a decoded picture.
Outcome<std::vector<std::string>> recognize_text(const vips::VImage& picture);

}  // namespace fennu::extract
