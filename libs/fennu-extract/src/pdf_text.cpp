// PDF text through Poppler.

#include <poppler-document.h>
#include <poppler-global.h>
#include <poppler-page.h>

#include <climits>
#include <memory>

#include "document_text.hpp"
#include "pdf_document.hpp"
#include "readers.hpp"

namespace fennu::extract {
namespace {

void ignore_poppler_message(const std::string&, void*) {}

}  // namespace

Outcome<std::unique_ptr<poppler::document>> open_pdf(std::string_view bytes) {
    if (!bytes.starts_with("%PDF-")) return JobFailure::failed("not a PDF");
    if (bytes.size() > INT_MAX) return JobFailure::too_large();
    // Poppler reports damaged files on standard error, which the helper keeps silent.
    poppler::set_debug_error_function(ignore_poppler_message, nullptr);
    std::unique_ptr<poppler::document> document(
        poppler::document::load_from_raw_data(bytes.data(), static_cast<int>(bytes.size())));
    if (!document) return JobFailure::failed("unreadable PDF");
    if (document->is_locked()) return JobFailure::failed("locked PDF");
    return document;
}

Outcome<std::string> pdf_text(std::string_view bytes) {
    auto opened = open_pdf(bytes);
    if (!opened) return opened.failure();
    const std::unique_ptr<poppler::document>& document = *opened;
    std::string text;
    const int pages = document->pages();
    for (int i = 0; i < pages && !over_text_limit(text); ++i) {
        std::unique_ptr<poppler::page> page(document->create_page(i));
        if (i > 0) text += '\n';
        if (!page) continue;
        const poppler::byte_array utf8 =
            page->text(poppler::rectf(), poppler::page::non_raw_non_physical_layout).to_utf8();
        text.append(utf8.begin(), utf8.end());
    }
    return text;
}

}  // namespace fennu::extract
