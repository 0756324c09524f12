#pragma once
// Plain text from HTML for passages and display: a forgiving single pass, not a parser.

#include <string>
#include <string_view>

namespace fennu::core {

// Drops markup, comments and the content of non-text elements (keeping the page title), decodes
// the common character references and ends a line at block elements. Never fails; malformed
// markup only costs some text.
std::string html_to_text(std::string_view html);

}  // namespace fennu::core
