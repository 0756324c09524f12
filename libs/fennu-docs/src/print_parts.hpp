#pragma once
// The pieces of the print page, apart for tests.

#include <span>
#include <string>
#include <string_view>

#include "fennu/docs/draft.hpp"

namespace fennu::docs {

// The blocks in order; each run of consecutive bullets is one list.
std::string write_print_blocks(std::span<const DocBlock> blocks);

// One slide section: the heading (when not empty) and the first seven blocks.
std::string write_print_slide(std::string_view heading, std::span<const DocBlock> blocks);

}  // namespace fennu::docs
