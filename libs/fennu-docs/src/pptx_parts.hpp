#pragma once
// The pieces of a presentation, apart for tests.

#include <span>
#include <string>
#include <string_view>

#include "fennu/docs/draft.hpp"

namespace fennu::docs {

// The XML of one content slide: a heading box and a body box with the first seven blocks.
std::string write_pptx_slide(std::string_view heading, std::span<const DocBlock> blocks);

// One DrawingML paragraph (`a:p`) for a block; `size` in hundredths of a point.
std::string write_pptx_paragraphs(const DocBlock& block, unsigned size);

}  // namespace fennu::docs
