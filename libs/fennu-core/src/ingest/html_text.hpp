#pragma once
// Plain text from HTML for passages and display: a forgiving single pass, not a parser.

#include <string_view>

#include "fennu/base/secret.hpp"

namespace fennu::core {

// Drops markup, comments and the content of non-text elements (keeping the page title), decodes
// the common character references and ends a line at block elements. Never fails; malformed
// markup only costs some text. The text is plaintext: it comes back in a wiping buffer.
base::SecretBuffer html_to_text(std::string_view html);

}  // namespace fennu::core
