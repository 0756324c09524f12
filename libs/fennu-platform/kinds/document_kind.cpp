/*
 * Gives each document kind its extension, MIME type and expected leading bytes, and finds a kind
 * from an extension or a number. A kind's number is its index into both tables, so tables and kind
 * numbers must keep one order.
 */
#include "fennu/platform/document_kind.hpp"

namespace fennu::platform {
namespace {

constexpr std::array<std::string_view, 11> kExtensions = {
    "pdf", "docx", "xlsx", "pptx", "odt", "ods", "odp", "rtf", "pages", "numbers", "key"};

// Same order as kExtensions: index 10 is "key" there and the Keynote type here.
constexpr std::array<std::string_view, 11> kMimeTypes = {
    "application/pdf",
    "application/vnd.openxmlformats-officedocument.wordprocessingml.document",
    "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet",
    "application/vnd.openxmlformats-officedocument.presentationml.presentation",
    "application/vnd.oasis.opendocument.text",
    "application/vnd.oasis.opendocument.spreadsheet",
    "application/vnd.oasis.opendocument.presentation",
    "application/rtf",
    "application/vnd.apple.pages",
    "application/vnd.apple.numbers",
    "application/vnd.apple.keynote",
};

constexpr std::string_view kZipMagic{"PK\x03\x04", 4};
constexpr std::string_view kPdfMagic = "%PDF-";
constexpr std::string_view kRtfMagic = "{\\rtf";

}  // namespace

std::string_view DocumentKind::extension() const {
    return kExtensions[value_];
}

std::string_view DocumentKind::mime_type() const {
    return kMimeTypes[value_];
}

bool DocumentKind::is_zip_container() const {
    return value_ != Pdf && value_ != Rtf;
}

// Compares exactly, with case and without a dot: "pdf" is found, "PDF" and ".pdf" are not.
std::optional<DocumentKind> document_kind_from_extension(std::string_view extension) {
    for (DocumentKind kind : kDocumentKinds)
        if (kind.extension() == extension) return kind;
    return std::nullopt;
}

std::optional<DocumentKind> document_kind_from_value(std::uint8_t value) {
    // Bounds the index before it is used: 10 is Key, 11 gives nothing.
    if (value >= kDocumentKinds.size()) return std::nullopt;
    return kDocumentKinds[value];
}

bool has_document_magic(DocumentKind kind, std::string_view head) {
    switch (kind.value()) {
        case DocumentKind::Pdf:
            return head.starts_with(kPdfMagic);
        case DocumentKind::Rtf:
            return head.starts_with(kRtfMagic);
        // Must cover the same kinds as is_zip_container, so a new kind that is not a zip needs its
        // own case here. A head shorter than the magic does not match.
        default:
            return head.starts_with(kZipMagic);
    }
}

}  // namespace fennu::platform
