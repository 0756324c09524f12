// Writes a seed corpus for fennu_extract_fuzz into the folder named on the command line: one small
// valid input per reader, prefixed with the byte that selects it.

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "iwa_writer.hpp"
#include "zip_writer.hpp"

namespace {

using namespace fennu::extract::testing;

// Wraps one payload as a single message of the given type and then as a complete iwa stream;
// callers join several results by plain concatenation.
std::string iwa_of(std::uint64_t type, const std::string& payload) {
    return iwa(iwa_message(type, payload));
}

}  // namespace

// Exits with 64 for a wrong argument count and 1 when a seed cannot be written. The folder must
// already exist.
int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s FOLDER\n", argv[0]);
        return 64;
    }
    // Used for two seeds: selector 3 reads it as a plain archive, selector 4 as a document.
    const std::string docx = make_docx(
        "<w:p><w:r><w:t xml:space=\"preserve\">a &amp; b</w:t><w:tab/><w:br/></w:r></w:p>");
    const std::string text_iwa = iwa_of(2001, bytes_field(3, "hello"));
    // Each selector is built as a one-character string, since a 0 byte written as a literal would
    // end the text at once. The values must match the fuzz target's switch. Selector 5 appears
    // twice, for a workbook and for a presentation, so the file numbers run ahead from there:
    // seed-6 starts with 5, seed-7 with 6 and seed-8 with 7.
    const std::vector<std::string> seeds = {
        std::string(1, 0) +
            "<?xml version=\"1.0\"?><a:b xmlns:a=\"x\"><c "
            "t=\"s\">t&#233;<![CDATA[x]]></c><d/></a:b>",
        std::string(1, 1) +
            "{\\rtf1\\ansi\\ansicpg1252{\\fonttbl{\\f0 T;}}{\\*\\x y}a\\par\\u233 "
            "e\\'e9\\uc0\\tab}",
        std::string(1, 2) + text_iwa + iwa_of(6005, bytes_field(3, bytes_field(3, "cell"))),
        std::string(1, 3) + docx,
        std::string(1, 4) + docx,
        std::string(1, 5) + make_xlsx({"<row><c t=\"s\"><v>0</v></c><c t=\"b\"><v>1</v></c></row>"},
                                      "<si><t>s</t><rPh><t>p</t></rPh></si>"),
        std::string(1, 5) + make_pptx({"<a:p><a:r><a:t>slide</a:t></a:r></a:p>"}),
        std::string(1, 6) +
            make_odf("application/vnd.oasis.opendocument.text",
                     "<office:text><text:p>a<text:s/>b<office:annotation><text:p>n</text:p>"
                     "</office:annotation></text:p><table:table-row><table:table-cell><text:p>c"
                     "</text:p></table:table-cell></table:table-row></office:text>"),
        std::string(1, 7) + make_zip({{"Index/Document.iwa", text_iwa}, {"Index/B.iwa", text_iwa}}),
    };
    for (std::size_t i = 0; i < seeds.size(); ++i) {
        // Binary mode keeps the selector bytes and ZIP data unchanged on platforms that translate
        // line ends.
        std::ofstream out(std::string(argv[1]) + "/seed-" + std::to_string(i), std::ios::binary);
        out << seeds[i];
        if (!out) return 1;
    }
    return 0;
}
