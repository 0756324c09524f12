/*
 * Builds a complete PDF as a string. The objects are collected first, numbered by their place in
 * the list, then written out while their byte offsets are noted for the cross-reference table and
 * the trailer. References between objects are computed from that numbering, so the order in which
 * objects are appended must match it.
 */
#include "pdf_writer.hpp"

namespace fennu::extract::testing {

// Leaves the image fields at their defaults; a caller that wants a picture sets them on the
// result.
PdfPage pdf_page(std::string content, std::string media_box, int rotate) {
    PdfPage page;
    page.content = std::move(content);
    page.media_box = std::move(media_box);
    page.rotate = rotate;
    return page;
}

std::string make_pdf(const std::vector<PdfPage>& pages, const std::string& trailer_extra,
                     const std::string& claimed_pages) {
    // Entry i becomes object i + 1, so the catalog is object 1 and the page tree object 2. The
    // tree stays empty until the page numbers are known.
    std::vector<std::string> objects = {"<< /Type /Catalog /Pages 2 0 R >>", ""};
    std::string kids;
    for (const PdfPage& p : pages) {
        // The number the page is about to get. Its content follows as page + 1 and its image, if
        // there is one, as page + 2. With an image on the first page these are 3, 4 and 5, and the
        // next page is 6.
        const std::size_t page = objects.size() + 1;
        kids += std::to_string(page) + " 0 R ";
        std::string image_resource;
        if (!p.jpeg.empty())
            image_resource = " /XObject << /Im1 " + std::to_string(page + 2) + " 0 R >>";
        objects.push_back("<< /Type /Page /Parent 2 0 R /MediaBox [" + p.media_box + "] /Rotate " +
                          std::to_string(p.rotate) + " /Contents " + std::to_string(page + 1) +
                          " 0 R /Resources << /Font << /F1 << /Type /Font /Subtype /Type1 "
                          "/BaseFont /Helvetica >> >>" +
                          image_resource + " >> >>");
        // /Length counts the content alone, without the line end before endstream.
        objects.push_back("<< /Length " + std::to_string(p.content.size()) + " >>\nstream\n" +
                          p.content + "\nendstream");
        if (!p.jpeg.empty())
            objects.push_back(
                "<< /Type /XObject /Subtype /Image /Width " + std::to_string(p.jpeg_width) +
                " /Height " + std::to_string(p.jpeg_height) +
                " /ColorSpace /DeviceRGB /BitsPerComponent 8 /Filter /DCTDecode "
                "/Length " +
                std::to_string(p.jpeg.size()) + " >>\nstream\n" + p.jpeg + "\nendstream");
    }
    // /Kids lists the real pages even when /Count is overridden by the claimed number.
    objects[1] = "<< /Type /Pages /Kids [" + kids + "] /Count " +
                 (claimed_pages.empty() ? std::to_string(pages.size()) : claimed_pages) + " >>";
    std::string pdf = "%PDF-1.4\n";
    std::vector<std::size_t> offsets;
    for (std::size_t i = 0; i < objects.size(); ++i) {
        // Taken before the object is appended, so it points at the object's first byte. Object 1
        // starts at 9, the length of the header line.
        offsets.push_back(pdf.size());
        pdf += std::to_string(i + 1) + " 0 obj\n" + objects[i] + "\nendobj\n";
    }
    const std::size_t xref = pdf.size();
    // The table has one entry more than there are objects, because object 0 heads the list of free
    // entries.
    pdf += "xref\n0 " + std::to_string(objects.size() + 1) + "\n0000000000 65535 f \n";
    for (std::size_t offset : offsets) {
        std::string number = std::to_string(offset);
        // Entries must be exactly 20 bytes long, so the offset is padded to ten digits: 9 becomes
        // 0000000009. The space before the line end is part of that length.
        pdf += std::string(10 - number.size(), '0') + number + " 00000 n \n";
    }
    pdf += "trailer\n<< /Size " + std::to_string(objects.size() + 1) + " /Root 1 0 R " +
           trailer_extra + " >>\nstartxref\n" + std::to_string(xref) + "\n%%EOF\n";
    return pdf;
}

// Uses the font name /F1 that make_pdf defines for each page, and a position inside the default
// 300 by 200 page. The words go in unescaped, so they must not contain backslashes or unbalanced
// parentheses.
std::string show_text(const std::string& words) {
    return "BT /F1 12 Tf 20 100 Td (" + words + ") Tj ET";
}

}  // namespace fennu::extract::testing
