#pragma once
// The document formats whose text the extraction helper reads. Dependency-free: the helper
// executable links it without any GUI or database library.

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

namespace fennu::platform {

class DocumentKind {
  public:
    // The numbers are stored and cross the helper's command line as kind numbers: never renumber.
    enum Value : std::uint8_t {
        Pdf = 0,
        Docx = 1,
        Xlsx = 2,
        Pptx = 3,
        Odt = 4,
        Ods = 5,
        Odp = 6,
        Rtf = 7,
        Pages = 8,
        Numbers = 9,
        Key = 10,
    };

    constexpr DocumentKind(Value value) : value_(value) {}
    constexpr Value value() const { return value_; }
    constexpr operator Value() const { return value_; }

    std::string_view extension() const;
    std::string_view mime_type() const;
    // The nine ZIP-packaged kinds, recognised by the ZIP signature alone.
    bool is_zip_container() const;

  private:
    Value value_;
};

inline constexpr std::array<DocumentKind, 11> kDocumentKinds = {
    DocumentKind::Pdf,   DocumentKind::Docx,    DocumentKind::Xlsx, DocumentKind::Pptx,
    DocumentKind::Odt,   DocumentKind::Ods,     DocumentKind::Odp,  DocumentKind::Rtf,
    DocumentKind::Pages, DocumentKind::Numbers, DocumentKind::Key};

// Exact and case-sensitive: callers lower-case the extension (given without its dot) first.
std::optional<DocumentKind> document_kind_from_extension(std::string_view extension);
// The kind with this number, if any.
std::optional<DocumentKind> document_kind_from_value(std::uint8_t value);
// True when `head` (a file's first bytes) starts with the leading bytes of a genuine file of
// `kind`.
bool has_document_magic(DocumentKind kind, std::string_view head);

}  // namespace fennu::platform
