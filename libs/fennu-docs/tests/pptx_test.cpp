/*
 * Writes drafts as PowerPoint packages and checks the parts, the links between them and the shapes
 * on the slides. Slides come in a set order: title, opening if there is one, a slide for each
 * section, then sources if there are any. The numbers in part names such as slide4.xml follow from
 * that order, and the tests rely on it to find their slide. The last test calls the slide writer
 * directly, without a package around it.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fennu/docs/pptx.hpp"
#include "fixtures.hpp"
#include "pptx_parts.hpp"
#include "xml_check.hpp"
#include "zip_reader.hpp"

namespace fennu::docs {
namespace {

using testing::block;
using testing::count_of;
using testing::part;

// The sources heading is fixed here; the test that needs another one calls the writer itself.
std::vector<testing::ZipEntry> unpack(const DocDraft& draft) {
    return testing::unpack(write_pptx(draft, "Sources"));
}

// Relationship parts sit under ppt/slides/_rels/ and so do not match this prefix; only the slides
// are counted.
std::size_t slide_count(const std::vector<testing::ZipEntry>& entries) {
    std::size_t n = 0;
    for (const auto& e : entries) n += e.name.starts_with("ppt/slides/slide");
    return n;
}

TEST(Pptx, PartsInOrderWellFormedAndDeterministic) {
    const auto draft = testing::slides_fixture();
    const auto entries = unpack(draft);
    // Title, opening, four sections, sources.
    std::vector<std::string> names = {"[Content_Types].xml",
                                      "_rels/.rels",
                                      "docProps/core.xml",
                                      "ppt/presentation.xml",
                                      "ppt/_rels/presentation.xml.rels",
                                      "ppt/slideMasters/slideMaster1.xml",
                                      "ppt/slideMasters/_rels/slideMaster1.xml.rels",
                                      "ppt/slideLayouts/slideLayout1.xml",
                                      "ppt/slideLayouts/_rels/slideLayout1.xml.rels",
                                      "ppt/theme/theme1.xml"};
    // Each slide is followed at once by its relationship part, not grouped with the other slides.
    for (int n = 1; n <= 7; ++n) {
        names.push_back("ppt/slides/slide" + std::to_string(n) + ".xml");
        names.push_back("ppt/slides/_rels/slide" + std::to_string(n) + ".xml.rels");
    }
    // Stops on a mismatch, because the loop below reads both lists by the same index.
    ASSERT_EQ(entries.size(), names.size());
    for (std::size_t i = 0; i < names.size(); ++i) {
        EXPECT_EQ(entries[i].name, names[i]);
        EXPECT_TRUE(testing::xml_well_formed(entries[i].data)) << names[i];
        EXPECT_EQ(entries[i].external_attributes, 0x81A40000u);
    }
    // Parsing the fixture a second time shows that the bytes depend only on the content of the
    // draft.
    EXPECT_EQ(write_pptx(draft, "Sources"), write_pptx(testing::slides_fixture(), "Sources"));

    const auto theme = part(entries, "ppt/theme/theme1.xml");
    EXPECT_NE(
        theme.find("<a:theme xmlns:a=\"http://schemas.openxmlformats.org/drawingml/2006/main\" "
                   "name=\"Fennu\">"),
        std::string::npos);
    EXPECT_NE(theme.find("<a:dk1><a:srgbClr val=\"111827\"/></a:dk1>"), std::string::npos);
    EXPECT_NE(theme.find("<a:majorFont><a:latin typeface=\"Aptos Display\"/><a:ea typeface=\"\"/>"),
              std::string::npos);
    // DrawingML asks for at least three line styles in a theme, so fewer would make the part
    // invalid.
    EXPECT_EQ(count_of(theme, "<a:ln w="), 3u);
    EXPECT_NE(part(entries, "ppt/slideLayouts/slideLayout1.xml")
                  .find("type=\"blank\" preserve=\"1\"><p:cSld name=\"Blank\">"),
              std::string::npos);
    // A slide links to nothing but its layout. The target is relative to the slide's own folder,
    // hence the step up with "..".
    EXPECT_EQ(
        part(entries, "ppt/slides/_rels/slide3.xml.rels"),
        "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n<Relationships "
        "xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\"><Relationship "
        "Id=\"rId1\" "
        "Type=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships/slideLayout\" "
        "Target=\"../slideLayouts/slideLayout1.xml\"/></Relationships>");
}

TEST(Pptx, SlideIdsAndRelationships) {
    DocDraft draft;
    draft.title = "T";
    draft.sections = {{"A", {block(true, {"a"})}}, {"B", {block(true, {"b"})}}};
    const auto entries = unpack(draft);
    // Without an opening or sources there are the title and two sections, three slides in all.
    EXPECT_EQ(slide_count(entries), 3u);
    const auto presentation = part(entries, "ppt/presentation.xml");
    // Slide ids start at 256, the lowest the format allows, and relationship ids at rId3, since
    // rId1 is the master and the theme comes just before the first slide. Slide n therefore gets
    // id 255 + n and rId n + 2: slide 3 has 258 and rId5.
    EXPECT_NE(
        presentation.find(
            "<p:sldIdLst><p:sldId id=\"256\" r:id=\"rId3\"/><p:sldId id=\"257\" r:id=\"rId4\"/>"
            "<p:sldId id=\"258\" r:id=\"rId5\"/></p:sldIdLst><p:sldSz cx=\"12192000\" "
            "cy=\"6858000\"/><p:notesSz cx=\"6858000\" cy=\"9144000\"/>"),
        std::string::npos);
    EXPECT_NE(presentation.find("<p:sldMasterId id=\"2147483648\" r:id=\"rId1\"/>"),
              std::string::npos);
    // The ids used in the slide list only work if this part maps the same ids to the right files,
    // so the first and last slide are checked on both sides.
    const auto rels = part(entries, "ppt/_rels/presentation.xml.rels");
    EXPECT_NE(
        rels.find(
            "Target=\"theme/theme1.xml\"/><Relationship Id=\"rId3\" "
            "Type=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships/slide\" "
            "Target=\"slides/slide1.xml\"/>"),
        std::string::npos);
    // The closing tag is part of the search, which proves that no relationship follows the last
    // slide.
    EXPECT_NE(
        rels.find(
            "Id=\"rId5\" "
            "Type=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships/slide\" "
            "Target=\"slides/slide3.xml\"/></Relationships>"),
        std::string::npos);
    const auto types = part(entries, "[Content_Types].xml");
    // Each slide needs its own content type entry, so their number has to grow with the slides.
    EXPECT_EQ(count_of(types, "presentationml.slide+xml"), 3u);
    EXPECT_NE(types.find("<Override PartName=\"/ppt/slides/slide3.xml\" "
                         "ContentType=\"application/"
                         "vnd.openxmlformats-officedocument.presentationml.slide+xml\"/></Types>"),
              std::string::npos);
}

TEST(Pptx, WhichSlidesAreMade) {
    DocDraft plain;
    plain.title = "T";
    plain.sections = {{"Only", {block(false, {"p"})}}};
    EXPECT_EQ(slide_count(unpack(plain)), 2u);  // title and section

    // Starts from the same section, so the two extra slides can only come from the opening and the
    // sources.
    DocDraft with_opening = plain;
    with_opening.title = "Opening title";
    with_opening.opening = {block(false, {"first"})};
    with_opening.sources = {{1, "S"}};
    const auto entries = unpack(with_opening);
    EXPECT_EQ(slide_count(entries), 4u);  // title, opening, section, sources
    const auto opening = part(entries, "ppt/slides/slide2.xml");
    // The opening has no heading of its own, so its slide repeats the title of the draft.
    EXPECT_NE(opening.find("<a:t>Opening title</a:t>"), std::string::npos);
    EXPECT_NE(opening.find("<a:t>first</a:t>"), std::string::npos);
}

TEST(Pptx, TitleSlideAndSectionSlideShapes) {
    const auto entries = unpack(testing::slides_fixture());
    // The whole slide is compared, so this also fixes the frame that surrounds the shapes. Shape
    // id 1 belongs to the group, which leaves 2 for the title box. The box is centred: margins of
    // 609600 on both sides and a width of 10972800 add up to the slide's 12192000, and its height
    // of 2286000 is the middle third of 6858000. Font sizes are in hundredths of a point, so 4000
    // is 40 pt.
    const std::string title_slide = part(entries, "ppt/slides/slide1.xml");
    EXPECT_EQ(
        title_slide,
        "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n<p:sld "
        "xmlns:a=\"http://schemas.openxmlformats.org/drawingml/2006/main\" "
        "xmlns:r=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships\" "
        "xmlns:p=\"http://schemas.openxmlformats.org/presentationml/2006/main\"><p:cSld><p:spTree>"
        "<p:nvGrpSpPr><p:cNvPr id=\"1\" "
        "name=\"\"/><p:cNvGrpSpPr/><p:nvPr/></p:nvGrpSpPr><p:grpSpPr/>"
        "<p:sp><p:nvSpPr><p:cNvPr id=\"2\" name=\"Title\"/><p:cNvSpPr "
        "txBox=\"1\"/><p:nvPr/></p:nvSpPr>"
        "<p:spPr><a:xfrm><a:off x=\"609600\" y=\"2286000\"/><a:ext cx=\"10972800\" "
        "cy=\"2286000\"/></a:xfrm>"
        "<a:prstGeom prst=\"rect\"><a:avLst/></a:prstGeom><a:noFill/></p:spPr><p:txBody><a:bodyPr "
        "wrap=\"square\" anchor=\"ctr\"><a:normAutofit/></a:bodyPr><a:lstStyle/><a:p><a:pPr "
        "algn=\"l\"/>"
        "<a:r><a:rPr lang=\"en-US\" sz=\"4000\" b=\"1\" dirty=\"0\"><a:solidFill><a:srgbClr "
        "val=\"1F2937\"/>"
        "</a:solidFill></a:rPr><a:t>Quarterly "
        "review</a:t></a:r></a:p></p:txBody></p:sp></p:spTree></p:cSld>"
        "<p:clrMapOvr><a:masterClrMapping/></p:clrMapOvr></p:sld>");

    // Slide 4 is "Hiring" with nine bullets: seven are written.
    const std::string hiring = part(entries, "ppt/slides/slide4.xml");
    EXPECT_NE(
        hiring.find("<a:off x=\"609600\" y=\"457200\"/><a:ext cx=\"10972800\" cy=\"914400\"/>"),
        std::string::npos);
    EXPECT_NE(hiring.find("<p:cNvPr id=\"3\" name=\"Body\"/>"), std::string::npos);
    // The text run ends in a space because the citation after it starts a run of its own.
    EXPECT_NE(hiring.find("Hiring step 7 </a:t>"), std::string::npos);
    EXPECT_EQ(hiring.find("Hiring step 8"), std::string::npos);
    EXPECT_EQ(hiring.find("Hiring step 9"), std::string::npos);
    // Counting the marks shows that dropped bullets leave no empty paragraphs behind.
    EXPECT_EQ(count_of(hiring, "<a:buChar char=\"\u2022\"/>"), 7u);
    // A citation in an 18 pt bullet: superscript, grey.
    EXPECT_NE(
        hiring.find(
            "<a:r><a:rPr lang=\"en-US\" sz=\"1800\" baseline=\"30000\" dirty=\"0\"><a:solidFill>"
            "<a:srgbClr val=\"4B5563\"/></a:solidFill></a:rPr><a:t>[2]</a:t></a:r>"),
        std::string::npos);
    // The negative indent cancels the left margin for the first line, so the mark hangs at the
    // edge and wrapped lines align with the text.
    EXPECT_NE(
        hiring.find(
            "<a:pPr marL=\"342900\" indent=\"-342900\"><a:spcBef><a:spcPts val=\"600\"/></a:spcBef>"
            "<a:buFont typeface=\"Arial\"/><a:buChar char=\"\u2022\"/></a:pPr>"),
        std::string::npos);

    // Slide 5 has an empty heading: its heading paragraph is still there, with an empty run.
    EXPECT_NE(part(entries, "ppt/slides/slide5.xml")
                  .find("<a:pPr algn=\"l\"/><a:r><a:rPr lang=\"en-US\" sz=\"2800\" "
                        "b=\"1\" dirty=\"0\"><a:solidFill><a:srgbClr val=\"1F2937\"/>"
                        "</a:solidFill></a:rPr><a:t></a:t></a:r>"),
              std::string::npos);
    // Slide 6: an Arabic heading and bullet are aligned right.
    const std::string arabic = part(entries, "ppt/slides/slide6.xml");
    // The heading has only the direction settings, while the bullet adds them to its usual margin
    // and indent.
    EXPECT_NE(arabic.find("<a:pPr algn=\"r\" rtl=\"1\"/>"), std::string::npos);
    EXPECT_NE(arabic.find("<a:pPr marL=\"342900\" indent=\"-342900\" algn=\"r\" rtl=\"1\">"),
              std::string::npos);
}

TEST(Pptx, SourcesSlide) {
    DocDraft draft;
    draft.title = "T";
    draft.sections = {{"A", {block(false, {"a"})}}};
    // Fifteen sources are more than the twelve the slide has room for, so the last three must be
    // cut.
    for (uint64_t n = 1; n <= 15; ++n) draft.sources.push_back({n, "Source " + std::to_string(n)});
    // Replaces the first title with one that needs both right-to-left layout and escaping.
    draft.sources[0].title = "\u05de\u05e7\u05d5\u05e8 <one>";
    const auto entries = testing::unpack(write_pptx(draft, "\u05de\u05e7\u05d5\u05e8\u05d5\u05ea"));
    // Slide 3 holds the sources because the title and one section come first and there is no
    // opening.
    const auto sources = part(entries, "ppt/slides/slide3.xml");
    // The heading has no paragraph properties, whatever its script.
    EXPECT_NE(sources.find(
                  "<a:lstStyle/><a:p><a:r><a:rPr lang=\"en-US\" sz=\"2800\" b=\"1\" dirty=\"0\">"),
              std::string::npos);
    // Source lines turn bullets off, so this counts the lines. The size check below gives the same
    // twelve, as the heading uses 2800 instead of 1200.
    EXPECT_EQ(count_of(sources, "<a:buNone/>"), 12u);
    EXPECT_EQ(count_of(sources, "sz=\"1200\""), 12u);
    // The line starts with "[1] " but is still set right to left, since the first letter is
    // Hebrew.
    EXPECT_NE(
        sources.find("<a:pPr algn=\"r\" rtl=\"1\"><a:spcBef><a:spcPts "
                     "val=\"600\"/></a:spcBef><a:buNone/></a:pPr>"
                     "<a:r><a:rPr lang=\"en-US\" sz=\"1200\" dirty=\"0\"><a:solidFill><a:srgbClr "
                     "val=\"1F2937\"/>"
                     "</a:solidFill></a:rPr><a:t>[1] \u05de\u05e7\u05d5\u05e8 &lt;one&gt;</a:t>"),
        std::string::npos);
    EXPECT_NE(sources.find("<a:t>[12] Source 12</a:t>"), std::string::npos);
    EXPECT_EQ(sources.find("[13]"), std::string::npos);
    // The number before a title is ordinary text in the same run, not a raised citation.
    EXPECT_EQ(sources.find("baseline"), std::string::npos);
}

TEST(Pptx, EmptyBodyStillHasAParagraph) {
    // A text body must hold at least one paragraph to be valid, so a slide without blocks gets an
    // empty one.
    const std::string slide = write_pptx_slide("Heading only", {});
    EXPECT_NE(slide.find("<a:lstStyle/><a:p/></p:txBody>"), std::string::npos);
    EXPECT_TRUE(testing::xml_well_formed(slide));
}

}  // namespace
}  // namespace fennu::docs
