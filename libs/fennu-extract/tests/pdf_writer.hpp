#pragma once
// Small PDFs with a correct cross-reference table, for the helper's tests.

#include <string>
#include <vector>

namespace fennu::extract::testing {

struct PdfPage {
    std::string content;  // the page's content stream
    std::string media_box = "0 0 300 200";
    int rotate = 0;
    // A JPEG shown as the image /Im1 (draw it with "q W 0 0 H 0 0 cm /Im1 Do Q").
    std::string jpeg;
    int jpeg_width = 0;
    int jpeg_height = 0;
};

PdfPage pdf_page(std::string content, std::string media_box = "0 0 300 200", int rotate = 0);

// `claimed_pages`, when given, is the page count the page tree states instead of the true one.
std::string make_pdf(const std::vector<PdfPage>& pages, const std::string& trailer_extra = "",
                     const std::string& claimed_pages = "");

// Content that shows `words` in Helvetica.
std::string show_text(const std::string& words);

}  // namespace fennu::extract::testing
