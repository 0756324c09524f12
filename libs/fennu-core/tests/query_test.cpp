/*
 * Follows a typed search from its text to what the index is asked and how characters are compared.
 * Parsing sorts the input into a plain query, nothing to search, a notice for the user, or groups
 * of alternatives with exclusions. Each term is then turned into a full-text or trigram
 * expression, or declared unusable. Folding reduces text to the form in which it is compared, with
 * a variant that remembers the source bytes behind each folded character.
 */
#include <gtest/gtest.h>

#include <string>

#include "fennu/base/utf8.hpp"
#include "fennu/core/query.hpp"

namespace fennu::core {

namespace utf8 = base::utf8;

namespace {

// The prefix makes the kind of a term visible in the expected strings, so a word and a phrase with
// the same text cannot be confused.
std::string term_text(const QueryTerm& t) {
    const char* kind = t.kind == TermKind::word ? "w:" : t.kind == TermKind::phrase ? "p:" : "*:";
    return kind + t.text;
}

// A compact rendering: "plain", "nothing", "notice:<kind>[:term]", or the groups and exclusions.
std::string describe(const ParsedQuery& parsed) {
    if (std::holds_alternative<PlainQuery>(parsed)) return "plain";
    if (std::holds_alternative<NothingToSearch>(parsed)) return "nothing";
    if (const auto* n = std::get_if<SearchNotice>(&parsed)) {
        switch (n->kind) {
            case SearchNotice::Kind::unclosedQuote:
                return "notice:unclosedQuote";
            case SearchNotice::Kind::onlyExclusions:
                return "notice:onlyExclusions";
            case SearchNotice::Kind::tooShort:
                return "notice:tooShort:" + n->term;
            case SearchNotice::Kind::preparing:
                return "notice:preparing";
        }
    }
    // Reached when the earlier alternatives have been ruled out; std::get would throw if another
    // one were held. Alternatives in a group are joined by "|", as in "[w:a|w:b]".
    const auto& q = std::get<SearchQuery>(parsed);
    std::string out;
    for (const auto& group : q.groups) {
        out += "[";
        for (std::size_t i = 0; i < group.size(); ++i) out += (i ? "|" : "") + term_text(group[i]);
        out += "]";
    }
    for (const auto& t : q.exclusions) out += " -" + term_text(t);
    return out;
}

TEST(QueryParse, Outcomes) {
    struct Case {
        const char* text;
        bool match_case;
        const char* expected;
    };
    // Without match_case, text that uses no search syntax stays plain; with it, the same text is
    // parsed into terms and blank text gives nothing. OR counts as an operator in capitals only,
    // and a minus must touch its term. Stray operators are dropped, and an exclusion ends a
    // pending alternative, so "a | -b c" makes two groups. A pattern with a leading wildcard needs
    // three literal characters in a row: "?ate" passes and "?at" is too short, while "a*" is
    // accepted because it starts with a literal.
    const Case cases[] = {
        {"", false, "plain"},
        {"", true, "nothing"},
        {"   ", true, "nothing"},
        {"invoice receipt", false, "plain"},
        {"invoice receipt", true, "[w:invoice][w:receipt]"},
        {"invoice OR receipt", false, "[w:invoice|w:receipt]"},
        {"invoice | receipt", false, "[w:invoice|w:receipt]"},
        {"invoice|receipt", false, "[w:invoice|w:receipt]"},
        {"invoice or receipt", false, "plain"},
        {"invoice or receipt", true, "[w:invoice][w:or][w:receipt]"},
        {"invoice -scan", false, "[w:invoice] -w:scan"},
        {"-scan", false, "notice:onlyExclusions"},
        {"- scan", false, "plain"},
        {"scan -", false, "plain"},
        {"invoice -OR", false, "[w:invoice] -w:OR"},
        {"a OR", false, "[w:a]"},
        {"OR a", false, "[w:a]"},
        {"ok \"quarterly   report", false, "notice:unclosedQuote"},
        {"-x \"quarterly", false, "notice:unclosedQuote"},
        {"\"quarterly   report\"", false, "[p:quarterly report]"},
        {"\"a-b | c*\"", false, "[p:a-b | c*]"},
        {"-\"big deal\" x", false, "[w:x] -p:big deal"},
        {"\"\"", false, "nothing"},
        {"\"  \" word", false, "[w:word]"},
        {"*in", false, "notice:tooShort:*in"},
        {"report *a", false, "notice:tooShort:*a"},
        {"a*", false, "[*:a*]"},
        {"*inv", false, "[*:*inv]"},
        {"in*", false, "[*:in*]"},
        {"What is this?", false, "plain"},
        {"what?!", true, "[w:what]"},
        {"(hello),", true, "[w:hello]"},
        {"gr?y", false, "[*:gr?y]"},
        {"?ate", false, "[*:?ate]"},
        {"?at", false, "notice:tooShort:?at"},
        {"a | | b", false, "[w:a|w:b]"},
        {"| a", false, "[w:a]"},
        {"a | -b c", false, "[w:a][w:c] -w:b"},
        {"\"...\"", false, "[p:...]"},
        {"\"..\"", false, "notice:tooShort:.."},
        {"x -*ab", false, "notice:tooShort:*ab"},
        // A too-short exclusion is reported before there being only exclusions.
        {"-*ab", false, "notice:tooShort:*ab"},
        {"foo.*", false, "[*:foo.*]"},
        {"e-mail", true, "[w:e-mail]"},
    };
    for (const Case& c : cases) {
        // Printing match_case with the text is needed because several inputs appear twice and
        // differ just in that flag.
        EXPECT_EQ(describe(parse_search_query(c.text, c.match_case)), c.expected)
            << "«" << c.text << "» match_case=" << c.match_case;
    }
}

TEST(QueryParse, KeepsMatchCaseAndLimits) {
    std::string twenty;
    for (int i = 0; i < 20; ++i)
        twenty += "w" + std::to_string(i) + " -x" + std::to_string(i) + " ";
    auto parsed = parse_search_query(twenty, true);
    const auto& q = std::get<SearchQuery>(parsed);
    EXPECT_TRUE(q.match_case);
    // Groups and exclusions share a limit of 16 terms, and groups are served first. Although "-x0"
    // comes before "w1" in the text, the words use up all the room and no exclusion is left.
    ASSERT_EQ(q.groups.size(), 16u);
    EXPECT_EQ(q.groups[15][0].text, "w15");
    EXPECT_TRUE(q.exclusions.empty());

    // The group crossing the limit is cut to fit; exclusions get what room is left.
    std::string alternatives = "a0";
    // Builds one group of 14 alternatives, a0 to a13, which leaves room for two more terms. In the
    // next query b0 and b1 take it, so b2, b3, c and the exclusions are lost; in the one after,
    // two of the three exclusions fit.
    for (int i = 1; i < 14; ++i) alternatives += " | a" + std::to_string(i);
    auto cut = std::get<SearchQuery>(
        parse_search_query(alternatives + " b0 | b1 | b2 | b3 c -x -y -z", false));
    ASSERT_EQ(cut.groups.size(), 2u);
    EXPECT_EQ(cut.groups[0].size(), 14u);
    EXPECT_EQ(cut.groups[1].size(), 2u);
    EXPECT_TRUE(cut.exclusions.empty());

    auto room = std::get<SearchQuery>(parse_search_query(alternatives + " -x -y -z", false));
    EXPECT_EQ(room.exclusions.size(), 2u);

    const std::string long_word(150, 'q');
    auto one = std::get<SearchQuery>(parse_search_query(long_word + " -z", false));
    // A single term is cut to 100 characters without an error or notice.
    EXPECT_EQ(one.groups[0][0].text, std::string(100, 'q'));
    // Characters, not bytes.
    std::string accented;
    for (int i = 0; i < 120; ++i) accented += "é";
    auto chars = std::get<SearchQuery>(parse_search_query(accented, true));
    // 120 accented letters are cut to 100, which is 200 bytes in UTF-8. A limit in bytes would
    // have left 50.
    EXPECT_EQ(chars.groups[0][0].text.size(), 200u);
}

// Terms are quoted so that the index reads them as text and not as operators; a quote inside is
// doubled. A star outside the quotes asks for a prefix, so "gr?y" becomes a search for words
// starting with "gr", which is wider than the pattern. In "foo.*" the dot already ends the word,
// so no star is added. Text without a usable word start goes to the trigram index, which needs
// three characters: "*ab*cd" has just two in a row and is unusable. The longest run is chosen, and
// the later one when lengths are equal.
TEST(QueryMatchExpression, Table) {
    struct Case {
        TermKind kind;
        const char* text;
        MatchTerm::Kind expected_kind;
        const char* expected_text;
    };
    using K = MatchTerm::Kind;
    const Case cases[] = {
        {TermKind::word, "e-mail", K::fts, "\"e mail\""},
        {TermKind::word, "Café", K::fts, "\"Café\""},
        {TermKind::phrase, "quarterly report", K::fts, "\"quarterly report\""},
        {TermKind::phrase, "...", K::trigram, "\"...\""},
        {TermKind::phrase, "..", K::unusable, ""},
        {TermKind::phrase, "?!\"", K::trigram, "\"?!\"\"\""},
        {TermKind::pattern, "inv*", K::fts, "\"inv\"*"},
        {TermKind::pattern, "foo.*", K::fts, "\"foo\""},
        {TermKind::pattern, "in*", K::fts, "\"in\"*"},
        {TermKind::pattern, "gr?y", K::fts, "\"gr\"*"},
        {TermKind::pattern, "*voice", K::trigram, "\"voice\""},
        {TermKind::pattern, "*ab*cd", K::unusable, ""},
        {TermKind::pattern, "*abc*def", K::trigram, "\"def\""},
        {TermKind::pattern, "*abcd*ef", K::trigram, "\"abcd\""},
        {TermKind::pattern, "?a\"b*", K::trigram, "\"a\"\"b\""},
    };
    for (const Case& c : cases) {
        const MatchTerm m = fts_match_expression({c.kind, c.text});
        EXPECT_EQ(m.kind, c.expected_kind) << c.text;
        EXPECT_EQ(m.text, c.expected_text) << c.text;
    }
}

// Converts folded text back to UTF-8, so that it can be compared with the literals and a failure
// prints readable text.
std::string utf8_of(const std::u32string& s) {
    std::string out;
    for (char32_t c : s) utf8::append(out, c);
    return out;
}

TEST(QueryFolding, Table) {
    struct Case {
        const char* text;
        bool match_case;
        const char* expected;
    };
    // Folding without match_case lowers case and strips marks from Latin, Greek and Cyrillic
    // letters; with match_case both are kept. Runs of whitespace shrink to one space and the ends
    // are trimmed. Lowering maps one character to one, so "ß" does not become "ss".
    const Case cases[] = {
        {"Café", false, "cafe"},
        {"Café", true, "Café"},
        {"  two\n\t words  ", false, "two words"},
        {"ÀÉÎÕÜ ÇÑ", false, "aeiou cn"},
        {"Straße", false, "straße"},
        {"İstanbul", false, "istanbul"},      // the dot above is a mark of a Latin letter
        {"ΆΘΗΝΑ", false, "αθηνα"},            // Greek loses its tonos too
        {"Йод", false, "иод"},                // Cyrillic short i decomposes to и + breve
        {"क्षि", false, "क्षि"},                // marks stay outside Latin, Greek and Cyrillic
        {"한", false, "\u1112\u1161\u11ab"},  // Hangul decomposes arithmetically into jamo
        {"e\u0301", false, "e"},              // a decomposed accent is dropped as well
        {"ǅ", false, "\u01c6"},               // title-case digraph
        {"ﬁ", false, "ﬁ"},                    // no compatibility folding
    };
    for (const Case& c : cases) {
        EXPECT_EQ(utf8_of(fold_for_match(c.text, c.match_case)), c.expected) << c.text;
    }
}

TEST(QueryFolding, PositionsPointIntoTheSource) {
    const std::string text = "Ca\xcc\x81  fé\n";  // "Cá" decomposed, two spaces, "fé", newline
    // The source is ten bytes: C at 0, a with its two-byte accent at 1 to 3, two spaces at 4 and
    // 5, f at 6, "é" at 7 and 8, and the newline at 9.
    auto folded = fold_with_positions(text, false);
    std::u32string chars;
    for (const auto& f : folded) chars += f.c;
    // The newline stays as a final space, whereas fold_for_match trims the ends.
    EXPECT_EQ(utf8_of(chars), "ca fe ");
    ASSERT_EQ(folded.size(), 6u);
    // The fields are start, end (exclusive) and character, both positions in bytes. Two spaces
    // fold into one entry covering 4 to 6, so a match can be mapped back to the whole stretch of
    // source text.
    EXPECT_EQ(folded[2], (FoldedChar{4, 6, U' '}));
    EXPECT_EQ(folded[4], (FoldedChar{7, 9, U'e'}));
    EXPECT_EQ(folded[5], (FoldedChar{9, 10, U' '}));
}

// Letters, numbers and combining marks count as word characters in any script. The underscore does
// not, unlike in many regular expression dialects.
TEST(QueryWordChars, Table) {
    EXPECT_TRUE(is_word_char(U'a'));
    EXPECT_TRUE(is_word_char(U'7'));
    EXPECT_TRUE(is_word_char(U'é'));
    EXPECT_TRUE(is_word_char(0x00B2));  // superscript two, a number
    EXPECT_TRUE(is_word_char(0x0301));  // combining mark
    EXPECT_TRUE(is_word_char(0x4E2D));
    EXPECT_FALSE(is_word_char(U'-'));
    EXPECT_FALSE(is_word_char(U'_'));
    EXPECT_FALSE(is_word_char(0x00A0));
    // The highlight marker has to count as a non-word character, or text next to it would seem to
    // continue a word.
    EXPECT_FALSE(is_word_char(kHighlightStart));
}

}  // namespace
}  // namespace fennu::core
