#include "document_text.hpp"

namespace fennu::extract {

void cut_to_text_limit(std::string& text) {
    if (text.size() <= kTextLimit) return;
    std::size_t cut = kTextLimit;
    while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xc0) == 0x80) --cut;
    text.resize(cut);
}

Outcome<std::string> extract_text(platform::DocumentKind kind, std::string_view bytes) {
    (void)kind;
    (void)bytes;
    return JobFailure::failed("document kind not available in this build");
}

}  // namespace fennu::extract
