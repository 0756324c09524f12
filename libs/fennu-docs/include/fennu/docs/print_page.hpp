#pragma once
// A parsed draft as one self-contained HTML page for printing to PDF: a brief on A4 portrait, or
// slides on 16:9 landscape pages, one slide per page. The page loads nothing and runs no script.

#include <span>
#include <string>
#include <string_view>

#include "fennu/docs/draft.hpp"

namespace fennu::docs {

std::string write_print_html(const DocDraft& draft, std::string_view sources_heading);

}  // namespace fennu::docs
