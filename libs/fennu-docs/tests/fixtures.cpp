/*
 * Builds the drafts and small helpers that the writer tests share. The two full fixtures are
 * written as draft text and go through the real parser, so the tests that use them also depend on
 * its rules. Single blocks are put together directly, without the parser.
 */
#include "fixtures.hpp"

#include <cstdlib>
#include <stdexcept>

namespace fennu::docs::testing {

namespace {

// A fixture that fails to parse throws, so a test stops at the cause instead of working on an
// empty draft.
DocDraft parse_or_throw(DocKindTag kind, uint8_t count, const std::string& text,
                        const std::vector<std::string>& titles, const std::string& fallback) {
    auto draft = parse_draft(kind, count, text, titles, fallback);
    if (!draft) throw std::runtime_error("fixture draft does not parse");
    return std::move(*draft);
}

}  // namespace

DocDraft brief_fixture() {
    const std::string text =
        "# Budget & <Plans> for \"2026\"\n"
        "The team plans a smaller budget this year [1]. Costs fell by a tenth [2].\n"
        "## Spending\n"
        "- Travel is cut in half [1]\n"
        "- Hardware stays the same [2][3]\n"
        "Savings go to **training** [3].\n"
        "- Mentoring starts in spring\n"
        "## Risks\n"
        "1. Delays in hiring [2]\n"
        "2) Prices may rise again\n"
        "## \u05ea\u05e7\u05e6\u05d9\u05d1\n"
        "[1] \u05d4\u05ea\u05e7\u05e6\u05d9\u05d1 \u05e7\u05d8\u05df \u05d9\u05d5\u05ea\u05e8 "
        "(Hebrew)\n";
    // A title's place in this list is its citation number, counted from 1, so "[2]" means the
    // spreadsheet whose name needs escaping.
    return parse_or_throw(DocKindTag::Brief, 0, text,
                          {"Budget notes 2026.pdf", "Q3 <costs> & travel.xlsx", "Hiring plan.docx"},
                          "Budget");
}

DocDraft slides_fixture() {
    std::string text =
        "# Quarterly review\n"
        "Costs fell while hiring went on [1].\n"
        "## Costs\n"
        "- Travel down by half [1]\n"
        "- Hardware flat [2]\n"
        "## Hiring\n";
    // Nine bullets go past the seven that a slide shows, which gives the cut something to remove.
    for (int i = 1; i <= 9; ++i) text += "- Hiring step " + std::to_string(i) + " [2]\n";
    // The parser takes citations out of headings, so this one becomes empty; the bullet below it
    // keeps the section alive.
    text +=
        "## [3]\n"
        "- Untitled point [3]\n"
        "## \u0645\u0631\u0627\u062c\u0639\u0629 \u0627\u0644\u062a\u0643\u0627\u0644\u064a\u0641\n"
        "- \u0627\u0644\u062a\u0643\u0627\u0644\u064a\u0641 \u0623\u0642\u0644 [1]\n";
    return parse_or_throw(DocKindTag::Slides, 5, text,
                          {"Review deck.pptx", "Budget sheet.xlsx", "Team notes.txt"}, "Review");
}

DocBlock block(bool bullet, const std::vector<std::string>& runs) {
    DocBlock b{bullet, {}};
    for (const auto& r : runs) {
        // A string in brackets with something between them is taken as a citation, while "[]"
        // stays text. Number parsing starts after the opening bracket and stops at the closing
        // one, so "[12]" gives 12.
        if (r.size() > 2 && r.front() == '[' && r.back() == ']') {
            b.runs.push_back(DocRun::citation(std::strtoull(r.c_str() + 1, nullptr, 10)));
        } else {
            b.runs.push_back(DocRun::text_run(r));
        }
    }
    return b;
}

std::size_t count_of(std::string_view text, std::string_view needle) {
    std::size_t n = 0;
    // The search moves on by one character, not by the length of the needle, so "aa" is found
    // twice in "aaa".
    for (auto pos = text.find(needle); pos != std::string_view::npos;
         pos = text.find(needle, pos + 1))
        ++n;
    return n;
}

}  // namespace fennu::docs::testing
