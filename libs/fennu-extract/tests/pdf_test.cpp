/*
 * Checks extract_text on small PDFs assembled in memory: the text and its page order, page counts
 * that do not match the pages, and input that cannot be opened. make_pdf and show are thin
 * wrappers over the shared PDF writer, so a test names only the words on each page. Extraction
 * must succeed before the text is read, hence the ASSERT ahead of each use.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "document_text.hpp"
#include "pdf_writer.hpp"

namespace fennu::extract {
namespace {

using platform::DocumentKind;

// Takes one content stream per page and leaves page size and rotation at their defaults.
// trailer_extra goes into the trailer dictionary, which is how the encrypted case is made.
std::string make_pdf(const std::vector<std::string>& pages, const std::string& trailer_extra = "") {
    std::vector<testing::PdfPage> list;
    for (const std::string& content : pages) list.push_back(testing::pdf_page(content));
    return testing::make_pdf(list, trailer_extra);
}

std::string show(const std::string& words) {
    return testing::show_text(words);
}

TEST(PdfText, TextOfEveryPage) {
    auto text =
        extract_text(DocumentKind::Pdf, make_pdf({show("Quarterly report"), show("Page two")}));
    ASSERT_TRUE(text.ok()) << text.failure().message;
    EXPECT_NE(text->find("Quarterly report"), std::string::npos) << *text;
    EXPECT_NE(text->find("Page two"), std::string::npos) << *text;
    // Both phrases were found above, so this compares real positions and proves page order.
    EXPECT_LT(text->find("Quarterly"), text->find("Page two"));

    // A page without text is a success, not a failure; white space and form feeds are allowed in
    // the result, and so is an empty string.
    auto blank = extract_text(DocumentKind::Pdf, make_pdf({""}));
    ASSERT_TRUE(blank.ok()) << blank.failure().message;
    EXPECT_EQ(blank->find_first_not_of(" \n\f"), std::string::npos);
}

// The page tree's count is a claim: the text is that of the pages that are there.
TEST(PdfText, APageCountBeyondThePagesThereGivesTheirText) {
    const std::vector<testing::PdfPage> pages = {testing::pdf_page(show("Quarterly report")),
                                                 testing::pdf_page(show("Page two"))};
    // The claims run from one page too many, through 2^32 - 1 with a leading zero, to a number
    // beyond 64 bits. None may fail the file or hide the two real pages.
    for (const std::string claimed : {"3", "2000000000", "04294967295", "99999999999999999999"}) {
        SCOPED_TRACE(claimed);
        auto text = extract_text(DocumentKind::Pdf, testing::make_pdf(pages, "", claimed));
        ASSERT_TRUE(text.ok()) << text.failure().message;
        EXPECT_NE(text->find("Quarterly report"), std::string::npos) << *text;
        EXPECT_NE(text->find("Page two"), std::string::npos) << *text;
    }
}

TEST(PdfText, RefusesWhatIsNotAnOpenablePdf) {
    // The second value lacks the dash after %PDF, and the third has a proper header with no
    // objects behind it.
    for (std::string bad : {std::string("%PDF"), std::string("%PDF1.4 something"),
                            std::string("%PDF-1.4\nnothing else"), std::string()}) {
        auto text = extract_text(DocumentKind::Pdf, bad);
        ASSERT_FALSE(text.ok()) << bad;
        EXPECT_FALSE(text.failure().is_too_large());
    }
    // Encrypted with a user password that the empty password does not open.
    const std::string encrypted =
        make_pdf({show("secret")},
                 "/Encrypt << /Filter /Standard /V 1 /R 2 /Length 40 /P -4 "
                 "/O <0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef> "
                 "/U <fedcba9876543210fedcba9876543210fedcba9876543210fedcba9876543210> >> "
                 "/ID [<00112233445566778899aabbccddeeff> <00112233445566778899aabbccddeeff>]");
    auto locked = extract_text(DocumentKind::Pdf, encrypted);
    ASSERT_FALSE(locked.ok());
    // A locked file has its own message, so it can be told from a damaged one.
    EXPECT_EQ(locked.failure().message, "locked PDF");
}

}  // namespace
}  // namespace fennu::extract
