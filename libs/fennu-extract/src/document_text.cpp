/*
 * Picks a reader by document kind, then cuts whatever text it returned to the output limit. The
 * cut runs after the reader is done, so it bounds what is handed on and not what a reader holds
 * meanwhile. A failure passes through unchanged.
 */
#include "document_text.hpp"

#include "readers.hpp"

namespace fennu::extract {

void cut_to_text_limit(std::string& text) {
    if (text.size() <= kTextLimit) return;
    // Steps back while the byte at the cut is a continuation byte (10xxxxxx). If a three-byte
    // character starts at kTextLimit - 1, the cut lands there and the whole character goes.
    std::size_t cut = kTextLimit;
    while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xc0) == 0x80) --cut;
    text.resize(cut);
}

namespace {

Outcome<std::string> read_kind(platform::DocumentKind kind, std::string_view bytes) {
    using platform::DocumentKind;
    switch (kind.value()) {
        case DocumentKind::Pdf:
            return pdf_text(bytes);
        case DocumentKind::Docx:
            return docx_text(bytes);
        case DocumentKind::Xlsx:
            return xlsx_text(bytes);
        case DocumentKind::Pptx:
            return pptx_text(bytes);
        case DocumentKind::Odt:
        case DocumentKind::Ods:
        case DocumentKind::Odp:
            return odf_text(bytes, kind);
        case DocumentKind::Rtf:
            return rtf_text(bytes);
        case DocumentKind::Pages:
        case DocumentKind::Numbers:
        case DocumentKind::Key:
            return iwork_text(bytes);
    }
    return JobFailure::failed("unknown document kind");
}

}  // namespace

Outcome<std::string> extract_text(platform::DocumentKind kind, std::string_view bytes) {
    auto text = read_kind(kind, bytes);
    if (text) cut_to_text_limit(*text);
    return text;
}

}  // namespace fennu::extract
