/*
 * Tests the search for words, phrases and patterns in three layers. The first tables call
 * match_term and pattern_snippet directly, which turn a term into byte spans and the spans into a
 * marked excerpt. The PatternSearchDb fixture then sends typed queries through parse_search_query
 * and find_pattern_matches over a small library and checks which memories come back, in what order
 * and with which details. The backfill tests write the progress row of the trigram index by hand,
 * since that row decides whether a result says it is still preparing.
 */
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>

#include "fennu/core/pattern_search.hpp"
#include "fennu/core/settings.hpp"
#include "search_test_support.hpp"
#include "test_support.hpp"

namespace fennu::core {
namespace {

using testing::add_chunk;
using testing::add_memory;
using testing::marks_blob;

const std::string kOpen(kHighlightStartUtf8);
const std::string kClose(kHighlightEndUtf8);

// The matched pieces of the text, joined by "|".
std::string matched(TermKind kind, std::string_view term, std::string_view text, bool match_case) {
    std::string out;
    // A span holds byte offsets, with the second one just past the end. No match gives an empty
    // string.
    for (const ByteSpan& s : match_term({kind, std::string(term)}, text, match_case)) {
        if (!out.empty()) out += "|";
        out += text.substr(s.first, s.second - s.first);
    }
    return out;
}

TEST(PatternMatch, Table) {
    struct Case {
        TermKind kind;
        const char* term;
        const char* text;
        bool match_case;
        const char* expected;
    };
    using enum TermKind;
    // Declared before the table because its cases keep pointers into it. On 400 equal letters a
    // matcher that tried each way of sharing them among the stars would go through millions of
    // combinations, most of all for the pattern ending in "b", which never matches.
    const std::string run(400, 'a');
    // A word must stand alone, so "invoices" and "reinvoice" do not count. Without match_case a
    // hyphen in the term also accepts a space or an underscore; with it, only the exact text
    // matches. A star at the end of a pattern lets the word go on but is not part of the span, so
    // "inv*" gives "inv" from "invoice". A question mark is exactly one character, so "greey"
    // fails "gr?y", and it is left out of the span when it comes first.
    const Case cases[] = {
        {word, "invoice", "Invoice invoices invoice, reinvoice", false, "Invoice|invoice"},
        {word, "Invoice", "Invoice invoice", true, "Invoice"},
        // A dropped accent has no folded character: the span ends before it.
        {word, "cafe", "café CAFÉ cafe\xcc\x81 caf", false, "café|CAFÉ|cafe"},
        {word, "café", "café cafe", true, "café"},
        {word, "e-mail", "e mail, E-Mail, e_mail and email", false, "e mail|E-Mail|e_mail"},
        {word, "e-mail", "e mail E-Mail e-mail", true, "e-mail"},
        {word, "a-b", "a b-c a b", false, "a b|a b"},
        {phrase, "quarterly report", "Quarterly\n  report", false, "Quarterly\n  report"},
        {phrase, "quarterly report", "quarterly reports", false, ""},
        {phrase, "...", "wait... what", false, "..."},
        {pattern, "inv*", "invoice and Investment, reinvent", false, "inv|Inv"},
        {pattern, "*voice", "invoice voice voices", false, "voice|voice"},
        {pattern, "gr?y", "grey gray greey gry", false, "grey|gray"},
        {pattern, "gr?y", "Grey grey", true, "grey"},
        {pattern, "*", "one two", false, "one|two"},
        {pattern, "foo.*", "(foo.bar) foo. xfoo.b", false, "foo.|foo."},
        {pattern, "?ate", "date late plate", false, "ate|ate"},
        {pattern, "*a*a*a*", run.c_str(), false, "aaa"},  // the span of the literals only
        {pattern, "*a*a*a*b", run.c_str(), false, ""},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(matched(c.kind, c.term, c.text, c.match_case), c.expected)
            << "«" << c.term << "» in «" << c.text << "» match_case=" << c.match_case;
    }
}

TEST(PatternSnippet, WindowAndMarks) {
    // The offsets refer to the text as given: "invoice" begins at byte 6, after two spaces and
    // "the ". White space at both ends is trimmed only after the spans are placed, so the mark
    // still lands on the right word.
    EXPECT_EQ(pattern_snippet("  the invoice total ", {{6, 13}}),
              "the " + kOpen + "invoice" + kClose + " total");
    // Overlapping and touching spans merge.
    EXPECT_EQ(pattern_snippet("abcdef", {{3, 5}, {0, 2}, {1, 3}}), kOpen + "abcde" + kClose + "f");

    // First match at character 500 of a 2000-character text: the window starts after the
    // space nearest the 61st character before it and ends before a space, cut on both sides.
    std::string text;
    for (int i = 0; i < 400; ++i) text += "word ";
    // The 61st character before the match is the space at 439, so the window starts at 440. It
    // holds 60 + 4 + 155 = 219 characters and stops before the space at 659. The marks and the
    // dots are not counted.
    EXPECT_EQ(pattern_snippet(text, {{500, 504}}),
              "…" + text.substr(440, 60) + kOpen + "word" + kClose + text.substr(504, 155) + "…");

    // Without white space the window starts at the 61st character before the match.
    const std::string solid = std::string(100, 'x') + "needle" + std::string(300, 'y');
    // The window starts at 100 - 61 = 39 and has its full 220 characters: 61 before the match, 6
    // in it and 153 after.
    const std::string cut = pattern_snippet(solid, {{100, 106}});
    EXPECT_EQ(cut, "…" + std::string(61, 'x') + kOpen + "needle" + kClose +
                       std::string(220 - 61 - 6, 'y') + "…");
}

class PatternSearchDb : public ::testing::Test {
  protected:
    // Takes the same path as a typed search: parse first, then run the query. A failure is
    // recorded and an empty result returned, because the ASSERT macros cannot be used in a
    // function that returns a value. The text has to parse to a SearchQuery.
    PatternResult find(std::string_view text, bool match_case = false, std::size_t limit = 20) {
        auto parsed = parse_search_query(text, match_case);
        const auto* query = std::get_if<SearchQuery>(&parsed);
        EXPECT_NE(query, nullptr) << text;
        if (query == nullptr) return {};
        auto r = find_pattern_matches(lib, *query, limit);
        EXPECT_TRUE(r) << (r ? "" : r.error().message());
        return r ? *r : PatternResult{};
    }
    // Keeps the order of the hits, so comparing the ids also checks the ranking.
    static std::vector<std::string> ids(const PatternResult& r) {
        std::vector<std::string> out;
        for (const auto& h : r.hits) out.push_back(h.memory_id);
        return out;
    }
    // The update has no WHERE because the table is expected to hold a single row. The ids from
    // first up to but not including end are the work to do, and next is where it has got to.
    void set_backfill(int64_t first, int64_t next, int64_t end) {
        auto stmt = lib.conn().prepare(
            "UPDATE partial_index_backfill SET first_id = ?1, next_id = ?2, end_id = ?3");
        ASSERT_TRUE(stmt);
        stmt->bind(1, first).bind(2, next).bind(3, end);
        ASSERT_TRUE(stmt->run());
    }

    testing::TestLibrary t;
    Library lib = t.open();
};

TEST_F(PatternSearchDb, PrefixPatternMarksOnlyTheLiteralPart) {
    add_memory(lib, "a", 1000);
    add_chunk(lib, "a", "body", "Pay the invoice");
    add_memory(lib, "b", 2000);
    add_chunk(lib, "b", "body", "Investment plan");
    add_memory(lib, "c", 3000);
    add_chunk(lib, "c", "body", "nothing here");
    auto r = find("inv*");
    // Both have one match, so the newer memory comes first.
    EXPECT_EQ(ids(r), (std::vector<std::string>{"b", "a"}));
    ASSERT_EQ(r.hits.size(), 2u);
    EXPECT_EQ(r.hits[0].snippet, kOpen + "Inv" + kClose + "estment plan");
    EXPECT_EQ(r.hits[1].snippet, "Pay the " + kOpen + "inv" + kClose + "oice");
    EXPECT_EQ(r.hits[0].pass, 0);
    EXPECT_FALSE(r.preparing);
}

TEST_F(PatternSearchDb, TrigramCandidatesAndBackfillProgress) {
    add_memory(lib, "a", 1000);
    add_chunk(lib, "a", "body", "the invoice");
    auto done = find("*voice");
    EXPECT_EQ(ids(done), (std::vector<std::string>{"a"}));
    EXPECT_EQ(done.preparing, std::nullopt);

    // 50 of the 200 ids are done, which gives the 0.25 below. Matches that are already indexed are
    // still returned while the rest is being filled in.
    set_backfill(100, 150, 300);
    auto filling = find("*voice");
    EXPECT_EQ(ids(filling), (std::vector<std::string>{"a"}));
    EXPECT_EQ(filling.preparing, 0.25f);
    // Only terms that need the trigram index report it.
    EXPECT_EQ(find("invoice -x", false).preparing, std::nullopt);
    // A term to exclude counts as well: "*xyz" starts with a star, so it cannot be looked up by
    // the beginning of a word.
    EXPECT_EQ(find("invoice -*xyz", false).preparing, 0.25f);
}

TEST(PatternBackfill, ProgressTable) {
    testing::TestLibrary t;
    Library lib = t.open();
    struct Case {
        int64_t first, next, end;
        std::optional<float> expected;
    };
    // Progress is (next - first) / (end - first), and nothing is reported once next reaches end,
    // which also covers an empty range without dividing by zero. 199 of 200 is 0.995 but reads
    // 0.99, so unfinished work does not show as complete. A next below first counts as no
    // progress.
    const Case cases[] = {
        {100, 150, 300, 0.25f}, {100, 300, 300, std::nullopt}, {0, 0, 0, std::nullopt},
        {100, 299, 300, 0.99f}, {200, 150, 300, 0.0f},         {5, 5, 6, 0.0f},
    };
    for (const Case& c : cases) {
        auto stmt = lib.conn().prepare(
            "UPDATE partial_index_backfill SET first_id = ?1, next_id = ?2, end_id = ?3");
        ASSERT_TRUE(stmt);
        stmt->bind(1, c.first).bind(2, c.next).bind(3, c.end);
        ASSERT_TRUE(stmt->run());
        auto state = trigram_backfill_state(lib);
        ASSERT_TRUE(state);
        EXPECT_EQ(*state, c.expected) << c.first << " " << c.next << " " << c.end;
    }
    // A missing row is an error. Treating it as finished would hide that the index may be
    // incomplete.
    ASSERT_TRUE(lib.conn().execute_batch("DELETE FROM partial_index_backfill"));
    auto missing = trigram_backfill_state(lib);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().kind(), LibraryError::Kind::Database);
}

TEST_F(PatternSearchDb, PhrasesCaseAndWordsWithSeparators) {
    add_memory(lib, "a", 1000);
    add_chunk(lib, "a", "body", "Quarterly\nReport for March; e mail me");
    add_memory(lib, "b", 2000);
    add_chunk(lib, "b", "body", "quarterly reports and an E-Mail");
    add_memory(lib, "c", 3000);
    add_chunk(lib, "c", "body", "grey gray greey");
    // The line break counts as the space in the phrase, and the last word must end there, so
    // "reports" in the second memory does not match.
    EXPECT_EQ(ids(find("\"quarterly report\"")), (std::vector<std::string>{"a"}));
    // "zzz" occurs nowhere, so it takes no memory away and only gives the query an operator.
    // Without match_case the term finds both "e mail" and "E-Mail"; the two searches below need
    // the exact spelling.
    EXPECT_EQ(ids(find("e-mail -zzz", false)), (std::vector<std::string>{"b", "a"}));
    EXPECT_TRUE(find("e-mail", true).hits.empty());
    EXPECT_EQ(ids(find("E-Mail", true)), (std::vector<std::string>{"b"}));
    auto grey = find("gr?y");
    ASSERT_EQ(ids(grey), (std::vector<std::string>{"c"}));
    EXPECT_EQ(grey.hits[0].snippet,
              kOpen + "grey" + kClose + " " + kOpen + "gray" + kClose + " greey");
}

TEST_F(PatternSearchDb, ExclusionLooksAtEveryPassage) {
    add_memory(lib, "a", 1000);
    add_chunk(lib, "a", "body", "invoice for the printer");
    add_chunk(lib, "a", "ocr", "scan of the receipt");
    add_memory(lib, "b", 2000);
    add_chunk(lib, "b", "body", "invoice for the desk");
    add_memory(lib, "c", 3000);
    add_chunk(lib, "c", "body", "invoice, scanned");
    // Turning image text off does not stop the recognised text from counting for an exclusion, as
    // the next check shows.
    ASSERT_TRUE(set_setting(lib, "feature.image_text", "off"));
    // The first memory matches in its body but has "scan" in another passage, so it is left out as
    // a whole. "scanned" is a different word and stays here; with "scan*" it is excluded too.
    EXPECT_EQ(ids(find("invoice -scan")), (std::vector<std::string>{"c", "b"}));
    EXPECT_EQ(ids(find("invoice -scan*")), (std::vector<std::string>{"b"}));
}

TEST_F(PatternSearchDb, BroadExclusionsGoInBatches) {
    for (int i = 0; i < 120; ++i) {
        // The number in the id is 1000 + i, so the check at the end can work out from the id which
        // text the memory had.
        const std::string id = "m" + std::to_string(1000 + i);
        add_memory(lib, id, 1000 + i);
        add_chunk(lib, id, "body", i % 3 == 0 ? "report draft" : "report final");
    }
    // SQLite now refuses a statement with more than 20 parameters. Looking up all the candidates
    // in one statement would fail, so the exclusion has to work in batches.
    sqlite3_limit(lib.conn().raw(), SQLITE_LIMIT_VARIABLE_NUMBER, 20);
    auto r = find("report -draft", false, 200);
    // Every third memory is a draft, 40 of 120, which leaves 80. The limit of 200 is high enough
    // not to cut the result.
    EXPECT_EQ(r.hits.size(), 80u);
    for (const auto& h : r.hits) EXPECT_NE((std::stoi(h.memory_id.substr(1)) - 1000) % 3, 0);
}

TEST_F(PatternSearchDb, BestPassageOrderAndLimit) {
    add_memory(lib, "old", 1000);
    add_chunk(lib, "old", "body", "budget once");
    const int64_t rich = add_chunk(lib, "old", "body", "budget, budget and budget");
    add_memory(lib, "new", 5000);
    add_chunk(lib, "new", "body", "budget twice: budget");
    add_memory(lib, "tie-b", 3000);
    add_chunk(lib, "tie-b", "body", "budget");
    add_memory(lib, "tie-a", 3000);
    add_chunk(lib, "tie-a", "body", "budget");
    auto r = find("budget -zzz");
    // The passage with the most matches decides: three for "old", two for "new", one for each of
    // the others, so the oldest memory can come first. The last two also share their time and fall
    // back to the id; "tie-b" was added first, so the order of insertion plays no part.
    EXPECT_EQ(ids(r), (std::vector<std::string>{"old", "new", "tie-a", "tie-b"}));
    // The hit points to the passage with three matches and not to the first one that matched.
    EXPECT_EQ(r.hits[0].chunk_id, rich);
    // The limit is applied after sorting, so it keeps the best hits and not the first ones found.
    EXPECT_EQ(ids(find("budget -zzz", false, 2)), (std::vector<std::string>{"old", "new"}));
}

TEST_F(PatternSearchDb, EveryGroupMustMatchThePassage) {
    add_memory(lib, "a", 1000);
    add_chunk(lib, "a", "body", "invoice here");
    add_chunk(lib, "a", "body", "quarterly report there");
    add_memory(lib, "b", 2000);
    add_chunk(lib, "b", "body", "the quarterly report invoice");
    add_memory(lib, "c", 3000);
    add_chunk(lib, "c", "body", "receipt and the quarterly report");
    // The first memory has both parts, but in different passages, so it does not match. All groups
    // have to be met within one passage.
    EXPECT_EQ(ids(find("invoice \"quarterly report\"")), (std::vector<std::string>{"b"}));
    // The bar makes alternatives inside one group: the third memory meets it with "receipt" and
    // the second with "invoice", newest first.
    EXPECT_EQ(ids(find("invoice|receipt \"quarterly report\"")),
              (std::vector<std::string>{"c", "b"}));
}

TEST_F(PatternSearchDb, UnusableAlternativeSelectsNothing) {
    add_memory(lib, "a", 1000);
    add_chunk(lib, "a", "body", "invoice");
    add_memory(lib, "b", 2000);
    add_chunk(lib, "b", "body", "receipt");
    SearchQuery query;
    // The outer list holds groups that must all match, the inner one the alternatives of a group.
    // "*ab" has only two letters to look up, too few for an index of three-letter pieces. It must
    // add no candidates and raise no error, while "invoice" still finds its memory.
    query.groups = {{{TermKind::pattern, "*ab"}, {TermKind::word, "invoice"}}};
    auto r = find_pattern_matches(lib, query, 20);
    ASSERT_TRUE(r);
    EXPECT_EQ(ids(*r), (std::vector<std::string>{"a"}));
}

// The SQL text of every statement still prepared on the connection.
std::vector<std::string> prepared_sql(sqlite3* db) {
    // sqlite3_next_stmt starts at the first statement when given null and walks through all those
    // not yet finalized, including the ones the connection keeps for reuse.
    std::vector<std::string> out;
    for (sqlite3_stmt* s = sqlite3_next_stmt(db, nullptr); s; s = sqlite3_next_stmt(db, s))
        out.emplace_back(sqlite3_sql(s));
    return out;
}

TEST_F(PatternSearchDb, GeneratedStatementsLeaveTheCacheAlone) {
    add_memory(lib, "a", 1000);
    add_chunk(lib, "a", "body", "invoice");
    // Puts a fixed statement into the cache before the searches begin, so the end of the test can
    // see whether it was pushed out.
    ASSERT_TRUE(trigram_backfill_state(lib));
    // Each query has its own shape, so two generated statements of its own: 30 in all, more
    // than the cache holds.
    std::string text = "invoice -x";
    // The text starts with two terms and gains one on each turn, so it always has as many as the
    // counter says and the last query is the longest one allowed.
    for (std::size_t terms = 2; terms <= kMaxQueryTerms; ++terms) {
        EXPECT_EQ(ids(find(text)), (std::vector<std::string>{"a"})) << text;
        text += " inv*";
    }
    const auto sql = prepared_sql(lib.conn().raw());
    // The fixed statement must still be prepared after all those searches.
    EXPECT_TRUE(std::ranges::any_of(
        sql, [](const std::string& s) { return s.starts_with("SELECT first_id, next_id"); }));
    // A generated statement is of use for one query shape only, so it has to be finalized after
    // its search and not stay behind on the connection.
    EXPECT_FALSE(std::ranges::any_of(sql, [](const std::string& s) {
        return s.starts_with("SELECT c.id, c.memory_id") || s.starts_with("SELECT memory_id, text");
    }));
}

TEST_F(PatternSearchDb, MomentsAndStoredHighlightMarks) {
    add_memory(lib, "rec", 1000);
    // The marks pair a character position with a time. The word starts at 118 + 1 + 1 = 120, so
    // the mark at 100 is the last one before it and gives 4000. The chunk's own start of 50 is not
    // added.
    add_chunk(lib, "rec", "transcript", std::string(118, 'a') + "\xc3\xa9 invoice later", 50,
              marks_blob({{0, 0}, {100, 4000}, {200, 9000}}));
    add_memory(lib, "vid", 900);
    add_chunk(lib, "vid", "ocr", "invoice on screen", 3000);
    add_memory(lib, "snd", 800);
    add_chunk(lib, "snd", "sound", "invoice bell", 1500);
    auto r = find("invoice", true);
    // Each memory has a single match, so they come newest first.
    ASSERT_EQ(ids(r), (std::vector<std::string>{"rec", "vid", "snd"}));
    EXPECT_EQ(r.hits[0].transcript_moment_ms, 4000);  // character 120, past two-byte "é"
    EXPECT_TRUE(r.hits[1].is_ocr);
    // The kind of passage decides which field holds the time: recognised text and sounds use the
    // start of their chunk, a transcript uses its marks.
    EXPECT_EQ(r.hits[1].ocr_start_ms, 3000);
    EXPECT_EQ(r.hits[2].sound_start_ms, 1500);

    // Highlight marks in stored text become spaces before matching and snippets.
    add_memory(lib, "odd", 100);
    add_chunk(lib, "odd", "body", "x" + kOpen + "invoice" + kClose + "y");
    // The pattern finds the other three memories as well. This one is the oldest, so it comes
    // last.
    auto odd = find("*nvoice", true);
    ASSERT_EQ(ids(odd).back(), "odd");
    // The stored marks have become the spaces around the word, so the only marks left are those of
    // the real match, which begins after the "i".
    EXPECT_EQ(odd.hits.back().snippet, "x i" + kOpen + "nvoice" + kClose + " y");
}

}  // namespace
}  // namespace fennu::core
