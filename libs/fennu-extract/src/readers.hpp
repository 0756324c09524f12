#pragma once
// The readers behind extract_text, one per document family. Each returns the text uncut.

#include <string>
#include <string_view>

#include "fennu/platform/document_kind.hpp"
#include "outcome.hpp"

namespace fennu::extract {

Outcome<std::string> pdf_text(std::string_view bytes);
Outcome<std::string> docx_text(std::string_view bytes);
Outcome<std::string> xlsx_text(std::string_view bytes);
Outcome<std::string> pptx_text(std::string_view bytes);
// odt, ods and odp alike; the package's media type must be the kind's.
Outcome<std::string> odf_text(std::string_view bytes, platform::DocumentKind kind);
Outcome<std::string> rtf_text(std::string_view bytes);
// pages, numbers and key alike.
Outcome<std::string> iwork_text(std::string_view bytes);

}  // namespace fennu::extract
