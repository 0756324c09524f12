#pragma once
// Opening a PDF through Poppler, shared by the text reader and the page renderer.

#include <memory>
#include <string_view>

#include "outcome.hpp"

namespace poppler {
class document;
}

namespace fennu::extract {

// The unlocked document, or a failure for bytes that are not an openable PDF. No password is
// tried. Poppler's messages stay off standard error.
Outcome<std::unique_ptr<poppler::document>> open_pdf(std::string_view bytes);

}  // namespace fennu::extract
