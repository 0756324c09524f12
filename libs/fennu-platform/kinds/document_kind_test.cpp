/*
 * Checks that the kind numbers, extensions and MIME types line up, that extensions match exactly,
 * and that leading bytes are accepted only for the kinds they belong to.
 */
#include <gtest/gtest.h>

#include <string>

#include "fennu/platform/document_kind.hpp"

namespace fennu::platform {
namespace {

TEST(DocumentKind, TablesFollowTheKindNumbers) {
    for (std::size_t i = 0; i < kDocumentKinds.size(); ++i) {
        // Number and index must be equal because the extension and MIME tables are indexed by the
        // number. The next two checks go back from number and from extension to the same kind.
        EXPECT_EQ(kDocumentKinds[i].value(), i);
        EXPECT_EQ(document_kind_from_value(static_cast<std::uint8_t>(i)), kDocumentKinds[i]);
        EXPECT_EQ(document_kind_from_extension(kDocumentKinds[i].extension()), kDocumentKinds[i]);
    }
    // The first number past the last kind, Key at 10.
    EXPECT_EQ(document_kind_from_value(11), std::nullopt);
    EXPECT_EQ(DocumentKind(DocumentKind::Key).mime_type(), "application/vnd.apple.keynote");
    EXPECT_EQ(DocumentKind(DocumentKind::Ods).mime_type(),
              "application/vnd.oasis.opendocument.spreadsheet");
    EXPECT_EQ(DocumentKind(DocumentKind::Numbers).extension(), "numbers");
}

TEST(DocumentKind, ExtensionsMatchExactly) {
    EXPECT_EQ(document_kind_from_extension("pdf"), DocumentKind::Pdf);
    for (const char* other : {"PDF", "Docx", "doc", "xls", "ppt", "txt", "keynote", "", ".pdf"})
        EXPECT_EQ(document_kind_from_extension(other), std::nullopt) << other;
}

TEST(DocumentKind, LeadingBytes) {
    const std::string zip("PK\x03\x04", 4);
    for (DocumentKind kind : kDocumentKinds) {
        // Ties the magic check to is_zip_container, so that the two cannot drift apart unnoticed.
        EXPECT_EQ(has_document_magic(kind, zip), kind.is_zip_container()) << kind.extension();
        // Three of the four zip bytes are too few for every kind.
        EXPECT_EQ(has_document_magic(kind, zip.substr(0, 3)), false);
    }
    EXPECT_FALSE(has_document_magic(DocumentKind::Docx, "%PDF-1.7"));
    EXPECT_TRUE(has_document_magic(DocumentKind::Pdf, "%PDF-1.7"));
    EXPECT_FALSE(has_document_magic(DocumentKind::Pdf, "%PD"));
    // One byte short: the dash belongs to the five-byte magic.
    EXPECT_FALSE(has_document_magic(DocumentKind::Pdf, "%PDF"));
    EXPECT_TRUE(has_document_magic(DocumentKind::Rtf, "{\\rtf1\\ansi"));
    EXPECT_FALSE(has_document_magic(DocumentKind::Rtf, "{\\rt"));
    EXPECT_FALSE(has_document_magic(DocumentKind::Odt, ""));
}

}  // namespace
}  // namespace fennu::platform
