/*
 * Writes drafts as Word packages, unpacks them again and compares the XML parts with expected
 * text. Drafts come either from the shared brief fixture, which runs through the parser, or are
 * built by hand to isolate one case. Much of the comparison is exact, so a change in attribute
 * order or run splitting shows up here even when the document would look the same. Package tests
 * look at part order, headers and styles; the later ones look at paragraphs, empty fields and
 * characters that XML forbids.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fennu/docs/docx.hpp"
#include "fixtures.hpp"
#include "xml_check.hpp"
#include "zip_reader.hpp"

namespace fennu::docs {
namespace {

using testing::block;
using testing::part;

// Writes the draft and reads the package straight back, so the tests work on named parts instead
// of raw bytes. The heading is the one placed above the source list.
std::vector<testing::ZipEntry> unpack(const DocDraft& draft, std::string_view heading = "Sources") {
    return testing::unpack(write_docx(draft, heading));
}

// The declaration ends in the only line break the parts may hold; the first test searches for
// another one from just past this prefix.
constexpr std::string_view kDecl =
    "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n";

TEST(Docx, SixWellFormedPartsInOrderAndSameBytesTwice) {
    const auto draft = testing::brief_fixture();
    const auto entries = unpack(draft);
    // The order matters as well as the names, because entries are compared by index below.
    const std::vector<std::string> names = {
        "[Content_Types].xml", "_rels/.rels",     "word/_rels/document.xml.rels",
        "word/document.xml",   "word/styles.xml", "docProps/core.xml"};
    // This has to stop the test on a mismatch, since the loop indexes entries by the length of the
    // name list.
    ASSERT_EQ(entries.size(), names.size());
    for (std::size_t i = 0; i < names.size(); ++i) {
        EXPECT_EQ(entries[i].name, names[i]);
        EXPECT_TRUE(entries[i].data.starts_with(kDecl)) << names[i];
        EXPECT_EQ(entries[i].data.find('\n', kDecl.size()), std::string::npos) << names[i];
        EXPECT_TRUE(testing::xml_well_formed(entries[i].data)) << names[i];
        EXPECT_EQ(entries[i].external_attributes, 0x81A40000u);
        // The date is a constant rather than the time of writing, which the byte comparison at the
        // end depends on.
        EXPECT_EQ(entries[i].dos_date, 0x0021);
    }
    // The second draft is parsed afresh, so this covers the parser as well as the writer: neither
    // may let anything that varies between runs into the bytes.
    EXPECT_EQ(write_docx(draft, "Sources"), write_docx(testing::brief_fixture(), "Sources"));
}

TEST(Docx, PackagePartsAndStyles) {
    const auto entries = unpack(testing::brief_fixture());
    EXPECT_EQ(
        part(entries, "[Content_Types].xml"),
        std::string(kDecl) +
            "<Types xmlns=\"http://schemas.openxmlformats.org/package/2006/content-types\">"
            "<Default Extension=\"rels\" "
            "ContentType=\"application/vnd.openxmlformats-package.relationships+xml\"/>"
            "<Default Extension=\"xml\" ContentType=\"application/xml\"/>"
            "<Override PartName=\"/word/document.xml\" "
            "ContentType=\"application/"
            "vnd.openxmlformats-officedocument.wordprocessingml.document.main+xml\"/>"
            "<Override PartName=\"/word/styles.xml\" "
            "ContentType=\"application/"
            "vnd.openxmlformats-officedocument.wordprocessingml.styles+xml\"/>"
            "<Override PartName=\"/docProps/core.xml\" "
            "ContentType=\"application/vnd.openxmlformats-package.core-properties+xml\"/></Types>");
    EXPECT_EQ(
        part(entries, "_rels/.rels"),
        std::string(kDecl) +
            "<Relationships xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\">"
            "<Relationship Id=\"rId1\" "
            "Type=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships/"
            "officeDocument\" "
            "Target=\"word/document.xml\"/><Relationship Id=\"rId2\" "
            "Type=\"http://schemas.openxmlformats.org/package/2006/relationships/metadata/"
            "core-properties\" "
            "Target=\"docProps/core.xml\"/></Relationships>");
    // The title comes from the fixture's first line, and its ampersand, angle brackets and quotes
    // must all arrive escaped.
    EXPECT_EQ(
        part(entries, "docProps/core.xml"),
        std::string(kDecl) +
            "<cp:coreProperties "
            "xmlns:cp=\"http://schemas.openxmlformats.org/package/2006/metadata/core-properties\" "
            "xmlns:dc=\"http://purl.org/dc/elements/1.1/\"><dc:title>Budget &amp; &lt;Plans&gt; "
            "for "
            "&quot;2026&quot;</dc:title></cp:coreProperties>");
    // Styles are checked by fragments only, so the rest of the part can change freely. The names
    // matter to the body, whose paragraphs refer to these style ids.
    const auto styles = part(entries, "word/styles.xml");
    for (const char* expected : {
             "<w:rFonts w:ascii=\"Aptos\" w:hAnsi=\"Aptos\" w:eastAsia=\"Aptos\" "
             "w:cs=\"Aptos\"/><w:sz w:val=\"22\"/>",
             "<w:style w:type=\"paragraph\" w:default=\"1\" w:styleId=\"Normal\"><w:name "
             "w:val=\"Normal\"/><w:qFormat/></w:style>",
             "<w:name w:val=\"heading 1\"/><w:basedOn w:val=\"Normal\"/><w:next "
             "w:val=\"Normal\"/><w:qFormat/><w:pPr><w:keepNext/>",
             "<w:style w:type=\"paragraph\" w:styleId=\"Source\"><w:name "
             "w:val=\"Source\"/><w:basedOn w:val=\"Normal\"/>"
             "<w:pPr><w:spacing w:after=\"60\"/><w:ind w:left=\"360\" "
             "w:hanging=\"360\"/></w:pPr><w:rPr><w:sz "
             "w:val=\"20\"/><w:szCs w:val=\"20\"/><w:color w:val=\"555555\"/></w:rPr></w:style>",
         }) {
        EXPECT_NE(styles.find(expected), std::string::npos) << expected;
    }
}

TEST(Docx, BodyParagraphs) {
    DocDraft draft;
    draft.title = "T & t";
    // The block helper turns "[1]" and "[2]" into citation runs and leaves the other strings as
    // text runs.
    draft.opening = {block(false, {"Intro ", "[1]", "[2]", "."})};
    // The first section has no heading and must not produce a heading paragraph. The second has a
    // bullet that opens with a citation before Hebrew text, then a block without runs.
    draft.sections = {{"", {block(true, {"no heading"})}},
                      {"H", {block(true, {"[2]", " \u05e9\u05dc\u05d5\u05dd"}), block(false, {})}}};
    // The second title is Hebrew, to show that direction is decided for each source line on its
    // own.
    draft.sources = {{1, "Notes"}, {2, "\u05de\u05e7\u05d5\u05e8"}};
    const auto doc = part(unpack(draft, "Quellen"), "word/document.xml");
    // A bullet is written as its own text run holding the mark and a tab, ahead of the block's
    // runs. Citations become superscript runs without the space attribute, while text runs carry
    // it so that edge spaces such as the one in "Intro " survive. The Hebrew bullet and source get
    // w:bidi although "[2]" comes first, as digits and brackets do not settle the direction. The
    // block without runs still leaves an empty paragraph.
    const std::string body =
        "<w:body>"
        "<w:p><w:pPr><w:pStyle w:val=\"Title\"/></w:pPr><w:r><w:t xml:space=\"preserve\">T &amp; "
        "t</w:t></w:r></w:p>"
        "<w:p><w:pPr><w:pStyle w:val=\"Normal\"/></w:pPr><w:r><w:t xml:space=\"preserve\">Intro "
        "</w:t></w:r>"
        "<w:r><w:rPr><w:vertAlign w:val=\"superscript\"/></w:rPr><w:t>[1]</w:t></w:r>"
        "<w:r><w:rPr><w:vertAlign w:val=\"superscript\"/></w:rPr><w:t>[2]</w:t></w:r>"
        "<w:r><w:t xml:space=\"preserve\">.</w:t></w:r></w:p>"
        "<w:p><w:pPr><w:pStyle w:val=\"ListBullet\"/></w:pPr><w:r><w:t "
        "xml:space=\"preserve\">\u2022\t</w:t></w:r>"
        "<w:r><w:t xml:space=\"preserve\">no heading</w:t></w:r></w:p>"
        "<w:p><w:pPr><w:pStyle w:val=\"Heading1\"/></w:pPr><w:r><w:t "
        "xml:space=\"preserve\">H</w:t></w:r></w:p>"
        "<w:p><w:pPr><w:pStyle w:val=\"ListBullet\"/><w:bidi/></w:pPr><w:r><w:t "
        "xml:space=\"preserve\">\u2022\t</w:t></w:r>"
        "<w:r><w:rPr><w:vertAlign w:val=\"superscript\"/></w:rPr><w:t>[2]</w:t></w:r>"
        "<w:r><w:t xml:space=\"preserve\"> \u05e9\u05dc\u05d5\u05dd</w:t></w:r></w:p>"
        "<w:p><w:pPr><w:pStyle w:val=\"Normal\"/></w:pPr></w:p>"
        "<w:p><w:pPr><w:pStyle w:val=\"Heading1\"/></w:pPr><w:r><w:t "
        "xml:space=\"preserve\">Quellen</w:t></w:r></w:p>"
        "<w:p><w:pPr><w:pStyle w:val=\"Source\"/></w:pPr><w:r><w:t xml:space=\"preserve\">[1] "
        "Notes</w:t></w:r></w:p>"
        "<w:p><w:pPr><w:pStyle w:val=\"Source\"/><w:bidi/></w:pPr><w:r><w:t "
        "xml:space=\"preserve\">[2] "
        "\u05de\u05e7\u05d5\u05e8</w:t></w:r></w:p>"
        "<w:sectPr><w:pgSz w:w=\"11906\" w:h=\"16838\"/><w:pgMar w:top=\"1418\" w:right=\"1418\" "
        "w:bottom=\"1418\" "
        "w:left=\"1418\" w:header=\"709\" w:footer=\"709\" "
        "w:gutter=\"0\"/></w:sectPr></w:body></w:document>";
    EXPECT_EQ(doc, std::string(kDecl) +
                       "<w:document "
                       "xmlns:w=\"http://schemas.openxmlformats.org/wordprocessingml/2006/main\">" +
                       body);
}

TEST(Docx, EmptyTitleAndNoSources) {
    DocDraft draft;
    draft.opening = {block(false, {"x"})};
    const auto entries = unpack(draft);
    const auto doc = part(entries, "word/document.xml");
    // An empty title keeps its paragraph and an empty run rather than disappearing.
    EXPECT_NE(
        doc.find("<w:pStyle w:val=\"Title\"/></w:pPr><w:r><w:t xml:space=\"preserve\"></w:t>"),
        std::string::npos);
    // With neither sections nor sources there is nothing to put under a heading, so the sources
    // heading must be left out along with its list.
    EXPECT_EQ(doc.find("Heading1"), std::string::npos);
    EXPECT_EQ(doc.find("Source"), std::string::npos);
    EXPECT_NE(part(entries, "docProps/core.xml").find("<dc:title></dc:title>"), std::string::npos);
}

TEST(Docx, ControlCharactersDropped) {
    DocDraft draft;
    // The length of 11 is given because the text holds a NUL, at which a plain literal would end.
    // The literal is split after \x0c since the following "c" would otherwise be read as part of
    // the hex escape.
    draft.title = std::string(
        "a\0b\x0c"
        "c\xef\xbf\xbf"
        "d\te",
        11);
    draft.opening = {block(false, {"x"})};
    const auto doc = part(unpack(draft), "word/document.xml");
    // NUL, form feed and U+FFFF are gone and their neighbours join up, while the tab stays because
    // XML allows it.
    EXPECT_NE(doc.find(">abcd\te</w:t>"), std::string::npos);
    EXPECT_TRUE(testing::xml_well_formed(doc));
}

}  // namespace
}  // namespace fennu::docs
