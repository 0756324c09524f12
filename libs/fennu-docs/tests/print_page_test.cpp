/*
 * Renders small drafts through write_print_html and its block and slide functions, then checks the
 * HTML as plain text. Two tests compare whole pages byte for byte with stored golden files through
 * expect_golden. The others build a DocDraft by hand and search for exact fragments, so even a
 * changed attribute order or space can fail them. The tests share no state and can run in any
 * order.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "fennu/docs/print_page.hpp"
#include "fixtures.hpp"
#include "print_parts.hpp"

namespace fennu::docs {
namespace {

using testing::block;
using testing::count_of;

// Compares with a golden file; FENNU_UPDATE_GOLDEN=1 rewrites it instead.
void expect_golden(const std::string& name, const std::string& actual) {
    const std::string path = std::string(FENNU_DOCS_GOLDEN_DIR) + "/" + name;
    // Just the exact value 1 switches to rewriting; an unset variable, "0" or "true" still
    // compares.
    if (const char* update = std::getenv("FENNU_UPDATE_GOLDEN");
        update != nullptr && std::string(update) == "1") {
        // The temporary stream is closed at the end of this statement, and the return below skips
        // the comparison, so an updating run checks nothing here.
        std::ofstream(path, std::ios::binary) << actual;
        return;
    }
    std::ifstream in(path, std::ios::binary);
    // ASSERT_TRUE leaves this function only, which has to return void for it; the calling test
    // goes on.
    ASSERT_TRUE(in) << "missing golden file " << path;
    std::stringstream expected;
    expected << in.rdbuf();
    EXPECT_EQ(actual, expected.str()) << "golden file " << name;
}

TEST(PrintPage, BriefGolden) {
    expect_golden("brief.html", write_print_html(testing::brief_fixture(), "Sources"));
}

TEST(PrintPage, SlidesGolden) {
    expect_golden("slides.html", write_print_html(testing::slides_fixture(), "Sources"));
}

TEST(PrintPage, StyleSheetSizes) {
    DocDraft brief;
    brief.opening = {block(false, {"x"})};
    // The copy differs in its kind alone, so the different sizes below come from the kind and not
    // from the content.
    DocDraft slides = brief;
    slides.kind = DocKindTag::ShortSlides;
    const auto b = write_print_html(brief, "S");
    const auto s = write_print_html(slides, "S");
    // The needle starts at the style tag, so the page rule has to come first in the style sheet.
    EXPECT_NE(b.find("<style>\n@page { size: 595pt 842pt; margin: 0pt 0pt; }\n"),
              std::string::npos);
    EXPECT_NE(b.find("font: 11pt/1.45"), std::string::npos);
    EXPECT_NE(b.find("margin: 0; font-size: 9.5pt; color: #555; }"), std::string::npos);
    EXPECT_NE(b.find("height: 730pt;"), std::string::npos);
    EXPECT_NE(s.find("<style>\n@page { size: 720pt 405pt; margin: 0pt 0pt; }\n"),
              std::string::npos);
    EXPECT_NE(s.find("h1 { font-size: 26pt;"), std::string::npos);
    EXPECT_NE(s.find("h2 { font-size: 24pt;"), std::string::npos);
    EXPECT_NE(s.find("margin: 0; font-size: 13pt; color: #555; }"), std::string::npos);
    EXPECT_NE(s.find("height: 333pt;"), std::string::npos);
}

// Neighbouring bullets share one ul and a paragraph ends it: bullets a and b, paragraph p, bullet
// c give two lists. The run "[1]" comes out as sup.
TEST(PrintPage, ListGrouping) {
    EXPECT_EQ(
        write_print_blocks(std::vector<DocBlock>{block(true, {"a"}), block(true, {"b", "[1]"}),
                                                 block(false, {"p"}), block(true, {"c"})}),
        "<ul><li dir=\"auto\">a</li><li dir=\"auto\">b<sup>[1]</sup></li></ul><p dir=\"auto\">p</p>"
        "<ul><li dir=\"auto\">c</li></ul>");

    // A list that ends the opening has no later paragraph to close it, so its closing tag must
    // still come before the sources section.
    DocDraft draft;
    draft.title = "T";
    draft.opening = {block(true, {"last"})};
    draft.sources = {{1, "S"}};
    EXPECT_NE(write_print_html(draft, "Sources")
                  .find("<li dir=\"auto\">last</li></ul><section class=\"sources\">"),
              std::string::npos);
}

TEST(PrintPage, SlideLimits) {
    DocDraft draft;
    draft.kind = DocKindTag::Slides;
    draft.title = "T";
    std::vector<DocBlock> ten;
    // Ten bullets and, below, twenty sources exceed both slide limits: items 1 to 7 and 12 sources
    // are expected to remain.
    for (int i = 1; i <= 10; ++i) ten.push_back(block(true, {"item " + std::to_string(i)}));
    draft.sections = {{"Ten", ten}};
    for (uint64_t n = 1; n <= 20; ++n) draft.sources.push_back({n, "Source " + std::to_string(n)});

    const auto slides = write_print_html(draft, "Sources");
    // The angle brackets pin the whole text of an item, so that "item 1" could not match inside
    // "item 10".
    EXPECT_NE(slides.find(">item 7<"), std::string::npos);
    EXPECT_EQ(slides.find(">item 8<"), std::string::npos);
    EXPECT_EQ(count_of(slides, "<span class=\"n\">"), 12u);
    EXPECT_NE(slides.find("<section class=\"slide sources\">"), std::string::npos);
    // No opening blocks: straight from the cover to the first section.
    EXPECT_NE(slides.find("<section class=\"slide cover\"><h1 "
                          "dir=\"auto\">T</h1></section><section class=\"slide\">"
                          "<h2 dir=\"auto\">Ten</h2>"),
              std::string::npos);

    // The same draft as a brief keeps all ten items and twenty sources, which shows that the
    // limits belong to the slides.
    draft.kind = DocKindTag::Brief;
    const auto brief = write_print_html(draft, "Sources");
    EXPECT_NE(brief.find(">item 10<"), std::string::npos);
    EXPECT_EQ(count_of(brief, "<span class=\"n\">"), 20u);
    // The class value is left open in the needle so that it also catches "slide cover" and "slide
    // sources".
    EXPECT_EQ(count_of(brief, "class=\"slide"), 0u);
}

TEST(PrintPage, EmptyHeadingsAndEscaping) {
    DocDraft draft;
    draft.title = "R&D <plans>";
    draft.sections = {{"", {block(false, {"x < y & \"z\""})}}};
    // Both layouts must leave out the h2 of an empty heading and escape the title in both places
    // where it appears.
    for (DocKindTag kind : {DocKindTag::Brief, DocKindTag::Slides}) {
        draft.kind = kind;
        const auto page = write_print_html(draft, "S");
        EXPECT_EQ(count_of(page, "<h2"), 0u);
        EXPECT_NE(page.find("<title>R&amp;D &lt;plans&gt;</title>"), std::string::npos);
        EXPECT_NE(page.find("<h1 dir=\"auto\">R&amp;D &lt;plans&gt;</h1>"), std::string::npos);
        EXPECT_NE(page.find("<p dir=\"auto\">x &lt; y &amp; &quot;z&quot;</p>"), std::string::npos);
        EXPECT_EQ(page.find("<section class=\"sources"), std::string::npos);
    }
    EXPECT_EQ(write_print_slide("", std::vector<DocBlock>{block(false, {"a"})}),
              "<section class=\"slide\"><p dir=\"auto\">a</p></section>");
}

}  // namespace
}  // namespace fennu::docs
