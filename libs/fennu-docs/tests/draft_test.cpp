/*
 * Feeds draft text in a light Markdown style to the parser and checks the title, blocks, citations
 * and sources that come out. The bulk is a table: each draft is parsed, flattened to a one-line
 * picture by describe() and compared with the expected picture. The remaining tests cover the
 * 300-character cut, broken UTF-8 and the helper functions called directly.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "draft_text.hpp"
#include "fennu/docs/draft.hpp"

namespace fennu::docs {
namespace {

// A compact picture of a draft: title|H:heading|P:'text'[n]|B:...|S:1,2 (blocks in order).
std::string describe(const DocDraft& d) {
    // Shared by the opening and the sections, so blocks look the same in the picture wherever they
    // stand.
    auto blocks = [](std::string& out, const std::vector<DocBlock>& list) {
        for (const auto& b : list) {
            out += b.bullet ? "|B:" : "|P:";
            for (const auto& r : b.runs)
                out += r.is_citation() ? "[" + std::to_string(r.source) + "]" : "'" + r.text + "'";
        }
    };
    std::string out = d.title;
    blocks(out, d.opening);
    for (const auto& s : d.sections) {
        out += "|H:" + s.heading;
        blocks(out, s.blocks);
    }
    // Only source numbers are shown, and the marker is written even when the list is empty, so
    // every picture ends in "|S:" and its numbers.
    out += "|S:";
    for (std::size_t i = 0; i < d.sources.size(); ++i)
        out += (i ? "," : "") + std::to_string(d.sources[i].number);
    return out;
}

// Numbers run from 1 to n and each piece ends in a line break. Drafts need those breaks to
// separate lines; expected pictures built the same way have them removed before comparing.
std::string repeat(int n, const std::function<std::string(int)>& line) {
    std::string out;
    for (int i = 1; i <= n; ++i) out += line(i) + "\n";
    return out;
}

// One row of the table. The sources field is how many titles to make up, and so the highest
// citation number that counts as valid. An expected value of "error" stands for a failed parse.
struct Case {
    std::string name;
    std::string draft;
    std::size_t sources;
    std::string expected;  // describe() of the result, or "error"
};

TEST(DraftParser, EdgeCases) {
    const std::string F = "Fallback";
    // The limits work differently for sections and blocks. With 25 headings of one bullet each,
    // headings 21 to 25 vanish but their bullets move into section 20, which ends up with b20 to
    // b25. Blocks past the thirtieth are dropped, yet a citation in them still counts as used.
    // When no valid citation is found at all, every source is listed, which is why "a [4] b [0] c"
    // with three sources ends in S:1,2,3.
    const std::vector<Case> cases = {
        {"second # line is a heading", "# A\n# B\nplain", 0, "A|H:B|P:'plain'|S:"},
        {"# after ## is still the title", "## H\n# T\n- x", 0, "T|H:H|B:'x'|S:"},
        {"twenty sections, the rest into the last",
         repeat(25, [](int i) { return "## H" + std::to_string(i) + "\n- b" + std::to_string(i); }),
         0,
         F +
             repeat(19,
                    [](int i) {
                        return "|H:H" + std::to_string(i) + "|B:'b" + std::to_string(i) + "'";
                    }) +
             "|H:H20" + repeat(6, [](int i) { return "|B:'b" + std::to_string(i + 19) + "'"; }) +
             "|S:"},
        {"thirty opening blocks", repeat(35, [](int i) { return "p" + std::to_string(i); }), 0,
         F + repeat(30, [](int i) { return "|P:'p" + std::to_string(i) + "'"; }) + "|S:"},
        {"lone citation bullet", "- [2]", 3, F + "|B:[2]|S:2"},
        {"lone citation out of range makes no block", "- [2]\nplain", 1, F + "|P:'plain'|S:1"},
        {"word, space, citation, full stop", "Costs fell [1].", 2,
         F + "|P:'Costs fell '[1]'.'|S:1"},
        {"comma after a citation", "[1] , next", 2, F + "|P:[1]', next'|S:1"},
        {"two citations one space apart", "x [1] [2]", 2, F + "|P:'x '[1]'  '[2]|S:1,2"},
        {"bold and underline marks vanish", "Some **bold** and __under__ text", 0,
         F + "|P:'Some bold and under text'|S:"},
        {"only title and headings", "# T\n## A\n## B", 2, "error"},
        {"empty draft", "", 2, "error"},
        {"blank lines, rules and controls only", "\n---\n\t\x01\r\n", 2, "error"},
        {"nothing cited lists every source", "# T\nplain", 3, "T|P:'plain'|S:1,2,3"},
        {"heading drops its citation", "## Costs [1]\n- x [2]", 2, F + "|H:Costs|B:'x '[2]|S:2"},
        {"two digits and ) is a bullet", "12) item", 0, F + "|B:'item'|S:"},
        {"three digits and . is a paragraph", "123. item", 0, F + "|P:'123. item'|S:"},
        {"digit, dot, no space is a paragraph", "1.item", 0, F + "|P:'1.item'|S:"},
        {"other bullet marks", "* star\n\u2022 dot\n1. one", 0, F + "|B:'star'|B:'dot'|B:'one'|S:"},
        {"four hashes or no space are paragraphs", "#### deep\n#tag", 0,
         F + "|P:'#### deep'|P:'#tag'|S:"},
        {"### is a heading", "### Small\nx", 0, F + "|H:Small|P:'x'|S:"},
        {"CRLF, tabs and controls cleaned", "# T\r\n\tA\x07\tb\x7f\xc2\x85 \r\n", 0,
         "T|P:'A b'|S:"},
        {"out-of-range citation removed, text joins", "a [4] b [0] c", 3, F + "|P:'a b c'|S:1,2,3"},
        {"bracket forms that are not citations", "[] [x [-1] [+] [99999999999999999999] [1a]", 3,
         F + "|P:'[] [x [-1] [+] [99999999999999999999] [1a]'|S:1,2,3"},
        {"unclosed brackets stay text", "a [1] b [ c [d", 1, F + "|P:'a '[1]' b [ c [d'|S:1"},
        {"plus sign and inner spaces accepted", "a [+2] b [ 3 ]", 3,
         F + "|P:'a '[2]' b '[3]|S:2,3"},
        {"leading citation drops blank text", "  [1] said", 1, F + "|P:[1]' said'|S:1"},
        {"empty title line falls back, next # is a heading", "# [1]\n# B\nx", 1,
         F + "|H:B|P:'x'|S:1"},
        {"empty heading without blocks removed", "## [1]\n## H\n- x", 1, F + "|H:H|B:'x'|S:1"},
        {"empty heading with blocks kept", "## [1]\n- x", 1, F + "|H:|B:'x'|S:1"},
        {"citations of dropped blocks still count",
         repeat(30, [](int i) { return "p" + std::to_string(i); }) + "late [3]", 3,
         F + repeat(30, [](int i) { return "|P:'p" + std::to_string(i) + "'"; }) + "|S:3"},
        {"repeated citations listed once, ascending", "a [3] b [1] c [3]", 3,
         F + "|P:'a '[3]' b '[1]' c '[3]|S:1,3"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> titles;
        // Titles are numbered from 1 to match the citation numbers in the drafts.
        for (std::size_t i = 1; i <= c.sources; ++i)
            titles.push_back("Source " + std::to_string(i));
        // The kind and the count of 4 are the same for every row; the checks at the end of the
        // loop show that the parser passes them through unchanged.
        auto draft = parse_draft(DocKindTag::Slides, 4, c.draft, titles, F);
        // A failed parse has no draft to describe, so the row ends here.
        if (c.expected == "error") {
            ASSERT_FALSE(draft.has_value());
            EXPECT_EQ(draft.error(), DocError::no_text());
            EXPECT_EQ(draft.error().message(), "the draft has no text");
            continue;
        }
        ASSERT_TRUE(draft.has_value());
        std::string expected = c.expected;
        // Removes the breaks that repeat() adds. The picture itself holds none for these rows.
        std::erase(expected, '\n');
        EXPECT_EQ(describe(*draft), expected);
        EXPECT_EQ(draft->kind, DocKindTag::Slides);
        EXPECT_EQ(draft->slide_count, 4);
    }
}

TEST(DraftParser, TitlesAndSourceTitlesAreCutTo300Characters) {
    std::string long_text;
    // The 310 characters take 620 bytes. Cutting to 300 characters leaves 600, whereas a cut by
    // bytes would leave 300.
    for (int i = 0; i < 310; ++i) long_text += "\u00e9";  // two bytes each
    const std::vector<std::string> titles = {long_text};
    auto draft = parse_draft(DocKindTag::Brief, 0, "# " + long_text + "\nx [1]", titles, "f");
    ASSERT_TRUE(draft.has_value());
    EXPECT_EQ(draft->title.size(), 600u);
    ASSERT_EQ(draft->sources.size(), 1u);
    EXPECT_EQ(draft->sources[0].title.size(), 600u);

    // With no title line the fallback is used, and it is held to the same limit.
    auto fallback = parse_draft(DocKindTag::Brief, 0, "x", {}, long_text);
    ASSERT_TRUE(fallback.has_value());
    EXPECT_EQ(fallback->title.size(), 600u);
}

TEST(DraftParser, InvalidUtf8BecomesReplacementCharacters) {
    auto draft = parse_draft(DocKindTag::Brief, 0, "bad \xff byte", {}, "f");
    ASSERT_TRUE(draft.has_value());
    ASSERT_EQ(draft->opening.size(), 1u);
    EXPECT_EQ(draft->opening[0].runs[0].text, "bad \uFFFD byte");
}

TEST(DraftParser, CleanHeadingAndCitationHelpers) {
    EXPECT_EQ(clean_heading("  Costs **now** [1] [2]  "), "Costs now");
    std::vector<uint64_t> cited;
    // Only numbers from 1 to the given source count become citations and are added to the list
    // passed in. With two sources, "[9]" is removed without leaving a run, so three runs remain
    // and the last keeps its trailing space.
    auto runs = parse_citations("a [2] b [9]", 2, cited);
    ASSERT_EQ(runs.size(), 3u);
    EXPECT_EQ(runs[1], DocRun::citation(2));
    EXPECT_EQ(runs[2], DocRun::text_run(" b "));
    EXPECT_EQ(cited, std::vector<uint64_t>{2});
    EXPECT_EQ(first_300_chars("short"), "short");
}

}  // namespace
}  // namespace fennu::docs
