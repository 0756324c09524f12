// PDF text through Poppler.

#include <poppler-document.h>
#include <poppler-global.h>
#include <poppler-page.h>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <memory>
#include <optional>

#include "document_text.hpp"
#include "pdf_document.hpp"
#include "readers.hpp"

namespace fennu::extract {
namespace {

void ignore_poppler_message(const std::string&, void*) {}

bool is_pdf_space(char c) {
    return c == ' ' || c == '\n' || c == '\r' || c == '\t' || c == '\f' || c == '\0';
}

// Poppler reads no page at all when the page tree's count claims more pages than the file has
// objects (a damaged or crafted count): the document would be found by nobody. Such a count is
// rewritten in place, digit for digit (leading zeros keep every offset), to the number of object
// headers, which no real page count exceeds; the pages that are there then read as usual.
std::optional<poppler::byte_array> with_possible_page_count(std::string_view bytes) {
    uint64_t objects = 0;
    for (auto at = bytes.find(" obj"); at != std::string_view::npos;
         at = bytes.find(" obj", at + 4))
        if (at > 0 && bytes[at - 1] >= '0' && bytes[at - 1] <= '9') ++objects;
    if (objects == 0) return std::nullopt;
    poppler::byte_array fixed(bytes.begin(), bytes.end());
    bool changed = false;
    constexpr std::string_view kCount = "/Count";
    for (auto at = bytes.find(kCount); at != std::string_view::npos;
         at = bytes.find(kCount, at + kCount.size())) {
        std::size_t start = at + kCount.size();
        while (start < bytes.size() && is_pdf_space(bytes[start])) ++start;
        std::size_t end = start;
        uint64_t claimed = 0;
        while (end < bytes.size() && bytes[end] >= '0' && bytes[end] <= '9') {
            claimed = std::min<uint64_t>(claimed * 10 + static_cast<uint64_t>(bytes[end] - '0'),
                                         UINT64_MAX / 100);
            ++end;
        }
        if (end == start || claimed <= objects) continue;
        const std::string bound = std::to_string(objects);  // fewer digits than the claim
        std::fill(fixed.begin() + static_cast<std::ptrdiff_t>(start),
                  fixed.begin() + static_cast<std::ptrdiff_t>(end), '0');
        std::copy(bound.begin(), bound.end(),
                  fixed.begin() + static_cast<std::ptrdiff_t>(end - bound.size()));
        changed = true;
    }
    if (!changed) return std::nullopt;
    return fixed;
}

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
    if (document->pages() == 0) {
        if (auto fixed = with_possible_page_count(bytes)) {
            // The document keeps the repaired bytes (they are swapped into it).
            std::unique_ptr<poppler::document> again(poppler::document::load_from_data(&*fixed));
            if (again && !again->is_locked() && again->pages() > 0) document = std::move(again);
        }
    }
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
