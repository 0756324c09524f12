#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "document_text.hpp"

namespace fennu::extract {
namespace {

using platform::DocumentKind;

// A small PDF with a correct cross-reference table: one page per content stream (Helvetica).
std::string make_pdf(const std::vector<std::string>& pages, const std::string& trailer_extra = "") {
    std::vector<std::string> objects = {"<< /Type /Catalog /Pages 2 0 R >>", ""};
    std::string kids;
    for (std::size_t i = 0; i < pages.size(); ++i) {
        const std::size_t page = objects.size() + 1;
        kids += std::to_string(page) + " 0 R ";
        objects.push_back("<< /Type /Page /Parent 2 0 R /MediaBox [0 0 300 200] /Contents " +
                          std::to_string(page + 1) +
                          " 0 R /Resources << /Font << /F1 << /Type /Font /Subtype /Type1 "
                          "/BaseFont /Helvetica >> >> >> >>");
        objects.push_back("<< /Length " + std::to_string(pages[i].size()) + " >>\nstream\n" +
                          pages[i] + "\nendstream");
    }
    objects[1] =
        "<< /Type /Pages /Kids [" + kids + "] /Count " + std::to_string(pages.size()) + " >>";
    std::string pdf = "%PDF-1.4\n";
    std::vector<std::size_t> offsets;
    for (std::size_t i = 0; i < objects.size(); ++i) {
        offsets.push_back(pdf.size());
        pdf += std::to_string(i + 1) + " 0 obj\n" + objects[i] + "\nendobj\n";
    }
    const std::size_t xref = pdf.size();
    pdf += "xref\n0 " + std::to_string(objects.size() + 1) + "\n0000000000 65535 f \n";
    for (std::size_t offset : offsets) {
        std::string number = std::to_string(offset);
        pdf += std::string(10 - number.size(), '0') + number + " 00000 n \n";
    }
    pdf += "trailer\n<< /Size " + std::to_string(objects.size() + 1) + " /Root 1 0 R " +
           trailer_extra + " >>\nstartxref\n" + std::to_string(xref) + "\n%%EOF\n";
    return pdf;
}

std::string show(const std::string& words) {
    return "BT /F1 12 Tf 20 100 Td (" + words + ") Tj ET";
}

TEST(PdfText, TextOfEveryPage) {
    auto text =
        extract_text(DocumentKind::Pdf, make_pdf({show("Quarterly report"), show("Page two")}));
    ASSERT_TRUE(text.ok()) << text.failure().message;
    EXPECT_NE(text->find("Quarterly report"), std::string::npos) << *text;
    EXPECT_NE(text->find("Page two"), std::string::npos) << *text;
    EXPECT_LT(text->find("Quarterly"), text->find("Page two"));

    auto blank = extract_text(DocumentKind::Pdf, make_pdf({""}));
    ASSERT_TRUE(blank.ok()) << blank.failure().message;
    EXPECT_EQ(blank->find_first_not_of(" \n\f"), std::string::npos);
}

TEST(PdfText, RefusesWhatIsNotAnOpenablePdf) {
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
    EXPECT_EQ(locked.failure().message, "locked PDF");
}

}  // namespace
}  // namespace fennu::extract
