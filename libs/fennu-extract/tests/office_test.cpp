/*
 * Checks what extract_text makes of word-processor, spreadsheet and presentation packages whose
 * bytes the tests build as ZIP archives. A test writes the XML parts, packs them with make_zip or
 * one of the make_docx, make_xlsx, make_pptx and make_odf builders, and compares either the exact
 * text or the kind of failure. text_of folds both outcomes into one string, while is_failed and
 * is_too_large separate a broken or wrong package from one that passes a limit. Tabs, line ends
 * and blank lines in the expected strings count, because the comparison is exact.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "archive.hpp"
#include "document_text.hpp"
#include "zip_writer.hpp"

namespace fennu::extract {
namespace {

using platform::DocumentKind;
using testing::make_zip;
using testing::ZipEntry;

// One row of a table-driven test. What body holds depends on the test: the inside of a word
// document, a sheet's rows, or the body of an OpenDocument file.
struct TextCase {
    // Streamed into the assertion, so a failing row can be told from its neighbours.
    const char* name;
    std::string body;
    std::string expected;
};

// A failure comes back as a marked string with its message, so an EXPECT_EQ on the text shows why
// extraction failed instead of reading a value that is not there.
std::string text_of(DocumentKind kind, const std::string& bytes) {
    auto text = extract_text(kind, bytes);
    if (!text) return "<failed: " + text.failure().message + ">";
    return *text;
}

// False both when extraction succeeds and when it fails with another kind. The check for missing
// text has to come first, since the failure is read only when there is no text.
bool fails_with(DocumentKind kind, const std::string& bytes, JobFailure::Kind failure) {
    auto text = extract_text(kind, bytes);
    return !text && text.failure().kind == failure;
}

bool is_failed(DocumentKind kind, const std::string& bytes) {
    return fails_with(kind, bytes, JobFailure::Kind::Failed);
}

bool is_too_large(DocumentKind kind, const std::string& bytes) {
    return fails_with(kind, bytes, JobFailure::Kind::TooLarge);
}

// Wraps words in one run as they stand, so a caller can pass entities and character references in
// t and have the parser see them as markup.
std::string run(const std::string& t) {
    return "<w:r><w:t>" + t + "</w:t></w:r>";
}

TEST(DocxText, RunsTabsBreaksAndParagraphs) {
    // A paragraph with an end tag closes with one line end even when it yields no text, as the
    // deleted-text row shows, while the self-closed one adds nothing. In the undeclared-entities
    // row the spaces on both sides of the dropped reference survive, which gives the double space
    // before "c". In the CDATA row the section's content is "]]&x;>": two brackets alone do not
    // end it, and the reference inside it must not be treated as one.
    const TextCase cases[] = {
        {"tab between runs", "<w:p>" + run("one") + "<w:r><w:tab/></w:r>" + run("two") + "</w:p>",
         "one\ttwo\n"},
        {"break", "<w:p><w:r><w:t>a</w:t><w:br/><w:t>b</w:t><w:cr/><w:t>c</w:t></w:r></w:p>",
         "a\nb\nc\n"},
        {"paragraphs", "<w:p>" + run("first") + "</w:p><w:p>" + run("second") + "</w:p>",
         "first\nsecond\n"},
        {"field instructions are not text",
         "<w:p><w:r><w:instrText>HYPERLINK \"x\"</w:instrText></w:r>" + run("shown") + "</w:p>",
         "shown\n"},
        {"deleted text is not text", "<w:p><w:r><w:delText>gone</w:delText></w:r></w:p>", "\n"},
        {"entities and character references",
         "<w:p>" + run("a &amp; b &lt;c&gt; &quot;&apos; &#233; &#x263A;") + "</w:p>",
         "a & b <c> \"' \u00e9 \u263a\n"},
        {"undeclared entities dropped, the text kept",
         "<w:p>" + run("a&nbsp;b &undefined; c &amp;&x.y-1;&#65;") + "</w:p>", "ab  c &A\n"},
        {"no reference inside comments or CDATA",
         "<!-- -&x;- --><w:p><w:r><w:t><![CDATA[]]&x;>]]>x</w:t></w:r></w:p>", "x\n"},
        {"white space kept", "<w:p><w:r><w:t xml:space=\"preserve\"> a  </w:t></w:r></w:p>",
         " a  \n"},
        {"CDATA ignored", "<w:p><w:r><w:t><![CDATA[hidden]]>shown</w:t></w:r></w:p>", "shown\n"},
        {"tab stops are not tabs",
         "<w:p><w:pPr><w:tabs><w:tab w:val=\"left\" w:pos=\"720\"/></w:tabs></w:pPr>" + run("x") +
             "</w:p>",
         "x\n"},
        {"empty paragraph element adds nothing",
         "<w:p/>" + std::string("<w:p>") + run("x") + "</w:p>", "x\n"},
    };
    for (const TextCase& c : cases)
        EXPECT_EQ(text_of(DocumentKind::Docx, testing::make_docx(c.body)), c.expected) << c.name;
}

TEST(DocxText, RefusesWhatIsNotAWordDocument) {
    // Entity b would expand to four copies of the ten-character a, 40 characters in all. Nested
    // expansion like this can grow without bound, so the document is refused instead of expanded.
    const std::string doctype =
        "<?xml version=\"1.0\"?><!DOCTYPE d [<!ENTITY a \"aaaaaaaaaa\"><!ENTITY b "
        "\"&a;&a;&a;&a;\">]>"
        "<w:document "
        "xmlns:w=\"w\"><w:body><w:p><w:r><w:t>&b;</w:t></w:r></w:p></w:body></w:document>";
    EXPECT_TRUE(is_failed(DocumentKind::Docx, make_zip({{"word/document.xml", doctype}})));
    // A document type that declares no entities is refused as well.
    EXPECT_TRUE(
        is_failed(DocumentKind::Docx, make_zip({{"word/document.xml", "<!DOCTYPE d><d/>"}})));
    // The paragraph is never closed, so the part is not well-formed XML and no partial text is
    // returned.
    EXPECT_TRUE(is_failed(DocumentKind::Docx,
                          make_zip({{"word/document.xml", "<w:document><w:p></w:document>"}})));
    // These differ from the undeclared entities that are dropped: one reference has no semicolon,
    // one has a space after the ampersand, and one has a name starting with a digit. Each makes
    // the whole part malformed.
    for (const char* bad_reference : {"<d>&undefined</d>", "<d>& x;</d>", "<d>&1x;</d>"})
        EXPECT_TRUE(is_failed(DocumentKind::Docx, make_zip({{"word/document.xml", bad_reference}})))
            << bad_reference;
    // A readable archive without word/document.xml is a failure, not an empty document.
    EXPECT_TRUE(is_failed(DocumentKind::Docx, make_zip({{"word/other.xml", "<d/>"}})));
    // Starts with the signature of a ZIP local file header, but no central directory follows.
    EXPECT_TRUE(is_failed(DocumentKind::Docx, "PK\x03\x04 not really a zip"));
    EXPECT_TRUE(is_failed(DocumentKind::Docx, ""));
    // An OpenDocument package named as a word document.
    EXPECT_TRUE(is_failed(DocumentKind::Docx,
                          testing::make_odf("application/vnd.oasis.opendocument.text", "")));
}

TEST(DocxText, LongTextIsCutOnACharacterBoundary) {
    // 12 MB of text in paragraphs of 1000 bytes (999 of text and the line break); a euro sign
    // straddles the limit. The broken tail of the part is never reached.
    constexpr std::size_t kParagraph = 1000;
    // Each paragraph gives 1000 bytes of text, so the quotient is the index of the paragraph that
    // holds the limit.
    const std::size_t straddling = kTextLimit / kParagraph;
    // Puts the first byte of the euro sign at offset kTextLimit - 1 of the whole text. With a
    // limit of 10,000,500, for example, that is paragraph 10,000 after 499 letters. The limit must
    // not be a multiple of 1000, or the subtraction would wrap around.
    const std::size_t euro_at = kTextLimit % kParagraph - 1;
    // A fixed seed gives the same letters on each run.
    std::uint32_t seed = 1;
    std::string full, body;
    for (std::size_t p = 0; p < 12'000; ++p) {
        std::string words;
        while (words.size() < kParagraph - 1) {
            // The sign takes three bytes in UTF-8, and the loop counts bytes, so the paragraph
            // still ends at 999 as long as the sign starts no later than byte 996.
            if (p == straddling && words.size() == euro_at) {
                words += "\u20ac";
                continue;
            }
            // A linear congruential step that wraps at 32 bits. Varied letters compress far less
            // than one repeated letter would, which matters because a part that inflates too much
            // is refused, as the ratio test below shows.
            seed = seed * 1103515245u + 12345u;
            words += static_cast<char>('a' + (seed >> 16) % 26);
        }
        // Mirrors what the extractor should produce for this paragraph, with the line end as the
        // thousandth byte.
        full += words + "\n";
        body += "<w:p><w:r><w:t>" + words + "</w:t></w:r></w:p>";
    }
    // An unclosed element fails a part that is parsed to its end, so success here also proves that
    // parsing stops once the limit is reached.
    body += "<w:p><broken>";
    auto text = extract_text(DocumentKind::Docx, testing::make_docx(body));
    ASSERT_TRUE(text.ok()) << text.failure().message;
    // One byte short of the limit: keeping the euro sign's first byte would leave invalid UTF-8 at
    // the end.
    EXPECT_EQ(text->size(), kTextLimit - 1);
    // Compared inside EXPECT_TRUE so that a mismatch does not print two strings of megabytes.
    EXPECT_TRUE(*text == full.substr(0, kTextLimit - 1));

    // Text of exactly the limit must stay whole; only what goes beyond it is cut.
    std::string exact(kTextLimit, 'a');
    cut_to_text_limit(exact);
    EXPECT_EQ(exact.size(), kTextLimit);
}

// Covers both sides of the entry limit with real archives, then the same limit with end records
// that merely claim many entries.
TEST(ArchiveLimits, EntryCount) {
    const ZipEntry document{"word/document.xml", "<w:document xmlns:w=\"w\"><w:p/></w:document>"};
    // 9,999 fillers and the document make 10,000 entries, which is still accepted. One more is too
    // many.
    std::vector<ZipEntry> many(9'999, ZipEntry{"", "", false});
    // Gives the fillers distinct names, f0 to f9998, so none is a duplicate.
    for (std::size_t i = 0; i < many.size(); ++i) many[i].name = "f" + std::to_string(i);
    many.push_back(document);
    // The single empty paragraph element adds no line end, so success shows as an empty string and
    // not as a failure message.
    EXPECT_EQ(text_of(DocumentKind::Docx, make_zip(many)), "");
    many.push_back({"one-too-many", "", false});
    EXPECT_TRUE(is_too_large(DocumentKind::Docx, make_zip(many)));

    // Declared counts are refused before the ZIP library allocates anything per entry.
    auto le = [](std::uint64_t v, int bytes) {
        std::string out;
        for (int i = 0; i < bytes; ++i) out += static_cast<char>((v >> (8 * i)) & 0xff);
        return out;
    };
    // A bare 22-byte end-of-central-directory record that claims 60,000 entries and has none. The
    // answer must be TooLarge and not Failed, so the count has to be judged before the missing
    // directory is noticed.
    const std::string eocd_60000 = le(0x06054b50, 4) + le(0, 4) + le(60'000, 2) + le(60'000, 2) +
                                   le(0, 4) + le(0, 4) + le(0, 2);
    EXPECT_TRUE(is_too_large(DocumentKind::Docx, eocd_60000));
    // A ZIP64 end record claiming 20 million entries. Its size field leaves out the signature and
    // the field itself: 56 bytes less 12 gives 44.
    const std::string zip64 = le(0x06064b50, 4) + le(44, 8) + le(45, 2) + le(45, 2) + le(0, 4) +
                              le(0, 4) + le(20'000'000, 8) + le(20'000'000, 8) + le(0, 8) +
                              le(0, 8);
    // Points at the ZIP64 record by its offset, 0, which holds because that record comes first in
    // the bytes below.
    const std::string locator = le(0x07064b50, 4) + le(0, 4) + le(0, 8) + le(1, 4);
    // A count of 0xffff is the ZIP64 marker that the real number stands in the larger record.
    const std::string eocd_zip64 = le(0x06054b50, 4) + le(0, 4) + le(0xffff, 2) + le(0xffff, 2) +
                                   le(0, 4) + le(0, 4) + le(0, 2);
    // The order is fixed by the format: record, then locator, then the classic end record directly
    // after the locator.
    EXPECT_TRUE(is_too_large(DocumentKind::Docx, zip64 + locator + eocd_zip64));
}

TEST(ArchiveLimits, RatioInflatedBytesAndEntryKinds) {
    const ZipEntry document{"word/document.xml", "<w:document xmlns:w=\"w\"><w:p/></w:document>"};
    // 1 MiB from a few KiB: refused before inflating.
    const std::string zeros(1 << 20, '\0');
    EXPECT_TRUE(is_too_large(DocumentKind::Docx,
                             make_zip({{"word/document.xml", "<d>" + zeros + "</d>"}})));
    // An entry that lies about its size is stopped by what it actually inflates to.
    ZipEntry liar{"word/document.xml", std::string(kArchiveBudget + 1024, ' ')};
    liar.declared_size = 100;
    EXPECT_TRUE(is_too_large(DocumentKind::Docx, make_zip({liar})));

    ZipEntry encrypted = document;
    // Bit 0 of the general purpose flags marks an encrypted entry.
    encrypted.flags = 1;
    EXPECT_TRUE(is_failed(DocumentKind::Docx, make_zip({encrypted})));
    ZipEntry bzip2 = document;
    // Method 12 is bzip2 in the ZIP format. Like encryption, it is reported as Failed, since size
    // is not the reason.
    bzip2.method_override = 12;
    EXPECT_TRUE(is_failed(DocumentKind::Docx, make_zip({bzip2})));
}

TEST(XlsxText, CellsRowsAndSharedStrings) {
    // The shared list, indexed from 0. Index 1 joins the two runs of one item, and index 2 carries
    // a phonetic reading that must not follow the word it explains.
    const std::string strings =
        "<si><t>zero</t></si><si><r><t>one</t></r><r><t> more</t></r></si>"
        "<si><r><t>\u6f22\u5b57</t></r><rPh sb=\"0\" eb=\"2\"><t>\u304b\u3093\u3058</t></rPh></si>"
        "<si><t>three</t></si><si><t>four</t></si>";
    // A tab is written only between cells that have text, so a cell with an invalid boolean, a bad
    // index or no value leaves no gap. A row in which no cell has text writes no line, which is
    // why the two bad indexes give an empty string.
    const TextCase cases[] = {
        {"booleans",
         "<row><c t=\"b\"><v>1</v></c><c t=\"b\"><v> 0 </v></c><c t=\"b\"><v>2</v></c></row>",
         "TRUE\tFALSE\n"},
        {"shared strings", "<row><c t=\"s\"><v>0</v></c><c t=\"s\"><v>1</v></c></row>",
         "zero\tone more\n"},
        {"phonetic runs dropped", "<row><c t=\"s\"><v>2</v></c></row>", "\u6f22\u5b57\n"},
        {"index past the list",
         "<row><c t=\"s\"><v>7</v></c></row><row><c t=\"s\"><v>x</v></c></row>", ""},
        {"empty cell writes no tab",
         "<row><c t=\"s\"><v>3</v></c><c r=\"B1\"></c><c r=\"C1\"/><c "
         "t=\"inlineStr\"><is><t>inline</t></is></c></row>",
         "three\tinline\n"},
        {"numbers and formulas",
         "<row><c><f>SUM(A1)</f><v>42.5</v></c><c t=\"str\"><v>text</v></c></row>", "42.5\ttext\n"},
    };
    for (const TextCase& c : cases)
        EXPECT_EQ(text_of(DocumentKind::Xlsx, testing::make_xlsx({c.body}, strings)), c.expected)
            << c.name;
}

// The archive lists the sheets as 10, 2, A, 1. Sorting by name would put sheet10 before sheet2, so
// the number in the name has to be compared as a number, and sheetA, which has none, is left out.
TEST(XlsxText, SheetsInNumberOrder) {
    auto sheet = [](const std::string& word) {
        return "<worksheet><sheetData><row><c t=\"inlineStr\"><is><t>" + word +
               "</t></is></c></row></sheetData></worksheet>";
    };
    const std::string bytes = make_zip({
        {"xl/workbook.xml", "<workbook/>"},
        {"xl/worksheets/sheet10.xml", sheet("ten")},
        {"xl/worksheets/sheet2.xml", sheet("two")},
        {"xl/worksheets/sheetA.xml", sheet("letters")},
        {"xl/worksheets/sheet1.xml", sheet("one")},
    });
    // Each sheet ends its own row with a line end, and a further one separates it from the next
    // sheet, which makes the blank lines.
    EXPECT_EQ(text_of(DocumentKind::Xlsx, bytes), "one\n\ntwo\n\nten\n");
    // A sheet without xl/workbook.xml beside it does not make a workbook.
    EXPECT_TRUE(
        is_failed(DocumentKind::Xlsx, make_zip({{"xl/worksheets/sheet1.xml", sheet("x")}})));
}

TEST(PptxText, SlidesInOrder) {
    // One paragraph of two runs with a line break between them, so it reads as two lines.
    auto shape = [](const std::string& a, const std::string& b) {
        return "<p:sp><p:txBody><a:p><a:r><a:t>" + a + "</a:t></a:r><a:br/><a:r><a:t>" + b +
               "</a:t></a:r></a:p></p:txBody></p:sp>";
    };
    // The empty middle slide keeps its place: one separator before it and one after it follow the
    // line end of "sub".
    EXPECT_EQ(text_of(DocumentKind::Pptx,
                      testing::make_pptx({shape("Title", "sub"), "", shape("x", "y")})),
              "Title\nsub\n\n\nx\ny\n");
    // A slide without ppt/presentation.xml is not a presentation.
    EXPECT_TRUE(is_failed(DocumentKind::Pptx,
                          make_zip({{"ppt/slides/slide1.xml", "<p:sld xmlns:p=\"p\"/>"}})));
    // slideX has no number, so its text must not appear even though it is the only slide.
    std::vector<ZipEntry> slides = {{"ppt/presentation.xml", "<p/>"},
                                    {"ppt/slides/slideX.xml", "<a:t xmlns:a=\"a\">never</a:t>"}};
    EXPECT_EQ(text_of(DocumentKind::Pptx, make_zip(slides)), "");
    // 2001 numbered slides bring the archive to 2003 entries. That is well under the 10,000
    // accepted above, so the refusal does not come from the entry count.
    for (int i = 1; i <= 2001; ++i)
        slides.push_back({"ppt/slides/slide" + std::to_string(i) + ".xml", "<s/>", false});
    EXPECT_TRUE(is_too_large(DocumentKind::Pptx, make_zip(slides)));
}

TEST(OpenDocumentText, ParagraphsTablesAndAnnotations) {
    const std::string text = "application/vnd.oasis.opendocument.text";
    const std::string sheet = "application/vnd.oasis.opendocument.spreadsheet";
    // A spacing element becomes a single space whatever count it states. An inner paragraph does
    // not end the line of the outer one, so "abc" stays together with one line end.
    const TextCase odt_cases[] = {
        {"paragraphs and spacing",
         "<office:text><text:h>Title</text:h><text:p>two<text:s text:c=\"5\"/>three<text:tab/>x"
         "<text:line-break/>y</text:p></office:text>",
         "Title\ntwo three\tx\ny\n"},
        {"annotation dropped",
         "<office:text><text:p>kept<office:annotation><dc:creator>me</dc:creator><text:p>note"
         "</text:p></office:annotation> too</text:p></office:text>",
         "kept too\n"},
        {"empty paragraph and text outside paragraphs",
         "<office:text>loose<text:p/><text:p>x</text:p></office:text>", "\nx\n"},
        {"nested paragraphs end once",
         "<office:text><text:p>a<text:span><text:p>b</text:p></text:span>c</text:p></office:text>",
         "abc\n"},
    };
    for (const TextCase& c : odt_cases)
        EXPECT_EQ(text_of(DocumentKind::Odt, testing::make_odf(text, c.body)), c.expected)
            << c.name;

    // The first cell's two paragraphs are joined by a space, because a line end would split the
    // row. Blank and empty cells write no tab, and the second row, with only a covered cell,
    // writes no line.
    const std::string table =
        "<office:spreadsheet><table:table><table:table-row>"
        "<table:table-cell><text:p>a</text:p><text:p>b</text:p></table:table-cell>"
        "<table:table-cell><text:p>   </text:p></table:table-cell>"
        "<table:table-cell/>"
        "<table:table-cell><text:p>c<text:s text:c=\"5\"/>d</text:p></table:table-cell>"
        "</table:table-row><table:table-row><table:covered-table-cell/></table:table-row>"
        "</table:table></office:spreadsheet>";
    EXPECT_EQ(text_of(DocumentKind::Ods, testing::make_odf(sheet, table)), "a b\tc d\n");
}

// The package's own media type has to agree with the kind asked for. Surrounding white space is
// ignored and the template variant of the kind is accepted.
TEST(OpenDocumentText, MediaTypeMustBeTheKinds) {
    const std::string body = "<office:text><text:p>x</text:p></office:text>";
    // The body would be readable as text; the spreadsheet media type alone causes the refusal.
    EXPECT_TRUE(
        is_failed(DocumentKind::Odt,
                  testing::make_odf("application/vnd.oasis.opendocument.spreadsheet", body)));
    EXPECT_EQ(
        text_of(DocumentKind::Odt,
                testing::make_odf("application/vnd.oasis.opendocument.text-template\n", body)),
        "x\n");
    EXPECT_EQ(text_of(DocumentKind::Odp,
                      testing::make_odf(" application/vnd.oasis.opendocument.presentation", body)),
              "x\n");
    // Both parts are required: first the media type is absent, then the content.
    EXPECT_TRUE(is_failed(DocumentKind::Odt, make_zip({{"content.xml", "<d/>"}})));
    EXPECT_TRUE(is_failed(DocumentKind::Odt,
                          make_zip({{"mimetype", "application/vnd.oasis.opendocument.text"}})));
}

}  // namespace
}  // namespace fennu::extract
