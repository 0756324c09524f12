/*
 * Checks keyword search from its parts up to whole queries. A query is split into words and turned
 * into a full-text match expression; switched-off features filter passages by kind; hits come back
 * as one highlighted snippet per memory, with a moment in the recording where one applies. A first
 * pass wants all words and a second accepts any, and word hits can be fused with meaning hits. The
 * pure helpers are tested without a library, the rest on one opened per test.
 */
#include <gtest/gtest.h>

#include <map>

#include "fennu/core/keyword_search.hpp"
#include "fennu/core/query.hpp"
#include "fennu/core/settings.hpp"
#include "fennu/core/transcript_marks.hpp"
#include "search_test_support.hpp"
#include "test_support.hpp"

namespace fennu::core {
namespace {

using testing::add_chunk;
using testing::add_memory;
using testing::marks_blob;

// The marks that surround a matched word in a snippet. They are held as std::string so that
// expected texts can be built by concatenation.
const std::string kOpen(kHighlightStartUtf8);
const std::string kClose(kHighlightEndUtf8);

// Each hit is a position and a term number, and the result is the start of the shortest stretch
// containing every term that occurs. For 5, 40 and 44 with terms 0, 1, 0, the stretch 5 to 40 is
// 35 long and 40 to 44 only 4, so the answer is 40.
TEST(TranscriptMarks, TightestHitSpan) {
    struct Case {
        std::vector<TermHit> hits;
        std::optional<int64_t> expected;
    };
    const Case cases[] = {
        {{}, std::nullopt},
        {{{5, 0}, {40, 1}, {44, 0}}, 40},
        {{{30, 0}, {10, 0}, {20, 0}}, 10},
        {{{0, 0}, {10, 1}, {20, 0}, {30, 1}}, 0},  // equal stretches: the earliest
        {{{7, 2}, {7, 1}}, 7},
    };
    for (const Case& c : cases) EXPECT_EQ(tightest_hit_span(c.hits), c.expected);
}

// Marks pair a character offset with a time in milliseconds, and the last mark at or before the
// position wins: 150 lies between 120 and 300, giving 75500. Past the last mark, that mark still
// applies.
TEST(TranscriptMarks, MomentLookup) {
    const auto marks = marks_blob({{0, 61000}, {120, 75500}, {300, 90000}});
    const std::span<const uint8_t> all(marks);
    EXPECT_EQ(moment_from_marks(5, all, 150), 75500);
    EXPECT_EQ(moment_from_marks(5, all, 0), 61000);
    EXPECT_EQ(moment_from_marks(5, all, 1000), 90000);
    // A blob cut to 12 bytes or to nothing cannot be used, so the passage's own start, 5, is
    // returned.
    EXPECT_EQ(moment_from_marks(5, all.first(12), 150), 5);
    EXPECT_EQ(moment_from_marks(5, all.first(0), 150), 5);
    EXPECT_EQ(moment_from_marks(std::nullopt, std::nullopt, 150), std::nullopt);
    const auto late = marks_blob({{100, 4000}});
    // Position 50 lies before the first mark at 100, so the start time given by the caller is
    // used.
    EXPECT_EQ(moment_from_marks(7, std::span<const uint8_t>(late), 50), 7);
}

// Words are quoted so that typed text is not read as query syntax, and the star allows a prefix
// match. The all-words form puts it on the last word only, which may still be half typed.
TEST(KeywordSearch, MatchTexts) {
    EXPECT_EQ(all_words_match(keyword_words("quarterly rep")), "\"quarterly\" \"rep\"*");
    // Words are lower-cased and split at punctuation. A precomposed é stays inside its word, while
    // the combining accent after a plain e ends the word, leaving "e" and "té".
    EXPECT_EQ(keyword_words("Café, STRASSE—x2 e\xcc\x81t\xc3\xa9"),
              (std::vector<std::string>{"café", "strasse", "x2", "e", "té"}));
    EXPECT_EQ(any_word_match("what is the invoice"), "\"invoice\"*");
    EXPECT_EQ(any_word_match("Invoice OR receipt"), "\"invoice\"* OR \"receipt\"*");
    EXPECT_EQ(any_word_match("the of a"), "");
    EXPECT_TRUE(keyword_words("!!! ---").empty());

    // Makes 21 words, "the" and w0 to w19. The plain list stops at 16, ending with w14; the
    // any-word form skips "the" first, so its 16 words reach w15 but not w16.
    std::string many = "the ";
    for (int i = 0; i < 20; ++i) many += "w" + std::to_string(i) + " ";
    EXPECT_EQ(keyword_words(many).size(), 16u);
    // Skipped stop words leave room for more words in the second pass.
    const std::string any = any_word_match(many);
    EXPECT_NE(any.find("\"w15\"*"), std::string::npos);
    EXPECT_EQ(any.find("w16"), std::string::npos);

    // A limit of 50 allows three times as many memories; for 5 that would be 15, so the lower
    // bound of 20 applies.
    EXPECT_EQ(keyword_memory_cap(50), 150u);
    EXPECT_EQ(keyword_memory_cap(5), 20u);
}

// The kinds appear in a fixed order, not in the order the features were switched off. Places hides
// a meta passage only if its text equals the memory's place. SQL IS keeps that test false for a
// memory without a place; with = it would be NULL and the passage would be filtered out.
TEST(KeywordSearch, ChunkKindFilter) {
    FeatureSwitches all_on;
    EXPECT_EQ(chunk_kind_filter_sql(all_on), "");
    FeatureSwitches s;
    s.set_off(Feature::ImageText);
    s.set_off(Feature::Sounds);
    EXPECT_EQ(chunk_kind_filter_sql(s), " AND c.kind NOT IN ('ocr', 'sound')");
    s.set_off(Feature::Speech);
    s.set_off(Feature::Places);
    EXPECT_EQ(chunk_kind_filter_sql(s),
              " AND c.kind NOT IN ('ocr', 'transcript', 'sound') AND NOT (c.kind = 'meta' AND "
              "c.text IS (SELECT pm.place FROM memories pm WHERE pm.id = c.memory_id))");
}

class KeywordSearchDb : public ::testing::Test {
  protected:
    // Runs the search on the fixture's library. elapsed starts at -1, so the check after a
    // successful call proves that the search wrote a time.
    Result<std::vector<KeywordHit>> search(std::string_view text, bool meaning = false,
                                           std::size_t limit = 20) {
        std::chrono::microseconds elapsed{-1};
        auto r = keyword_search_passes(lib, text, meaning, limit, elapsed);
        if (r) {
            EXPECT_GE(elapsed.count(), 0);
        }
        return r;
    }

    testing::TestLibrary t;
    // Opened from t, so it has to be declared after it.
    Library lib = t.open();
};

// Both words must match, so m2, which has only "quarterly", is left out. The prefix "rep" finds
// "report", and the snippet highlights the whole word rather than the typed part.
TEST_F(KeywordSearchDb, AllWordsWithLastAsPrefix) {
    add_memory(lib, "m1", 1000);
    add_chunk(lib, "m1", "body", "The quarterly report is due on Friday.");
    add_memory(lib, "m2", 2000);
    add_chunk(lib, "m2", "body", "Quarterly numbers only.");
    auto hits = search("quarterly rep");
    ASSERT_TRUE(hits) << hits.error().message();
    ASSERT_EQ(hits->size(), 1u);
    EXPECT_EQ((*hits)[0].memory_id, "m1");
    EXPECT_EQ((*hits)[0].pass, 0);
    EXPECT_EQ((*hits)[0].snippet, "The " + kOpen + "quarterly" + kClose + " " + kOpen + "report" +
                                      kClose + " is due on Friday.");
    EXPECT_FALSE((*hits)[0].is_ocr);
    EXPECT_EQ((*hits)[0].transcript_moment_ms, std::nullopt);
}

// By meaning alone m2 leads with 0.8 against 0.78. The word hit on "cranes" lifts m1 above it, and
// m2 stays in the list without a keyword part.
TEST_F(KeywordSearchDb, FusesWordHitsWithMeaningHits) {
    add_memory(lib, "m1", 1000);
    const int64_t chunk = add_chunk(lib, "m1", "body", "Harbour cranes at dawn");
    add_memory(lib, "m2", 2000);
    const std::vector<MeaningHit> meaning = {
        {std::nullopt, std::nullopt, "m2", 0.8f, VectorPart::Image},
        {chunk, std::nullopt, "m1", 0.78f, VectorPart::Text},
    };
    std::chrono::nanoseconds elapsed{-1};
    KeywordSearch search_words = keyword_search;
    auto fused =
        fuse_word_and_meaning_hits(search_words, lib, "cranes", meaning, nullptr, 20, elapsed);
    ASSERT_TRUE(fused) << fused.error().message();
    ASSERT_EQ(fused->size(), 2u);
    // Found both ways, m1 outranks the picture found only by meaning.
    EXPECT_EQ((*fused)[0].memory_id, "m1");
    EXPECT_TRUE((*fused)[0].keyword && (*fused)[0].meaning);
    EXPECT_EQ((*fused)[1].memory_id, "m2");
    EXPECT_FALSE((*fused)[1].keyword);
    EXPECT_GE(elapsed.count(), 0);
}

// The passage lacks "what", so the all-words pass finds nothing. With meaning search on, the
// result stays empty; without it, the any-word pass drops the stop words and finds "invoice",
// marked as pass 1. A query without words gives an empty list, not an error.
TEST_F(KeywordSearchDb, SecondPassOnlyWithoutMeaningSearch) {
    add_memory(lib, "m1", 1000);
    add_chunk(lib, "m1", "body", "Invoice 42 from the printer shop");
    auto none = search("what is the invoice", true);
    ASSERT_TRUE(none);
    EXPECT_TRUE(none->empty());
    auto some = search("what is the invoice", false);
    ASSERT_TRUE(some);
    ASSERT_EQ(some->size(), 1u);
    EXPECT_EQ((*some)[0].pass, 1);
    auto no_words = search("?!  --", false);
    ASSERT_TRUE(no_words);
    EXPECT_TRUE(no_words->empty());
}

// Five passages of m1 must collapse into one hit, giving 31 memories in all with the 30 others. A
// limit of 5 caps the result at 20, while 50 allows 150 and so returns all 31.
TEST_F(KeywordSearchDb, OneHitPerMemoryFromItsBestPassageAndTheCap) {
    add_memory(lib, "m1", 1000);
    int64_t best = 0;
    for (int i = 0; i < 5; ++i) {
        std::string text = "budget";
        // The filler shrinks from 40 words to 8, so the last passage of m1 is its shortest.
        for (int k = 0; k < 40 - i * 8; ++k) text += " filler";
        const int64_t id = add_chunk(lib, "m1", "body", text);
        if (i == 4) best = id;  // the shortest passage ranks best
    }
    for (int i = 0; i < 30; ++i) {
        const std::string id = "n" + std::to_string(i);
        add_memory(lib, id, 2000 + i);
        add_chunk(lib, id, "body", "budget meeting notes");
    }
    auto hits = search("budget", false, 5);
    ASSERT_TRUE(hits);
    EXPECT_EQ(hits->size(), 20u);
    auto all = search("budget", false, 50);
    ASSERT_TRUE(all);
    ASSERT_EQ(all->size(), 31u);
    for (const auto& h : *all) {
        if (h.memory_id == "m1") {
            EXPECT_EQ(h.chunk_id, best);
        }
    }
}

// One memory per kind, all matching "invoice". The word in "rec" starts at character 120, between
// the marks at 100 and 200, so its moment is 4000. The marks of "bad" are unusable and its passage
// start, 700, is returned.
TEST_F(KeywordSearchDb, PassageKindsAndTheirMoments) {
    add_memory(lib, "rec", 1000);
    // "invoice" is said at character 120.
    const std::string text =
        std::string(119, 'a') + " invoice total" + std::string(100, ' ') + "end";
    add_chunk(lib, "rec", "transcript", text, 500, marks_blob({{0, 0}, {100, 4000}, {200, 9000}}));
    add_memory(lib, "bad", 900);
    add_chunk(lib, "bad", "transcript", "invoice at once", 700, std::vector<uint8_t>(12, 0));
    add_memory(lib, "pic", 800);
    add_chunk(lib, "pic", "ocr", "invoice on paper");
    add_memory(lib, "vid", 700);
    add_chunk(lib, "vid", "ocr", "invoice on screen", 3000);
    add_memory(lib, "snd", 600);
    add_chunk(lib, "snd", "sound", "invoice bell", 1500);

    auto hits = search("invoice");
    ASSERT_TRUE(hits) << hits.error().message();
    std::map<std::string, KeywordHit> by_id;
    for (auto& h : *hits) by_id[h.memory_id] = h;
    ASSERT_EQ(by_id.size(), 5u);
    EXPECT_EQ(by_id["rec"].transcript_moment_ms, 4000);
    EXPECT_EQ(by_id["bad"].transcript_moment_ms, 700);
    EXPECT_TRUE(by_id["pic"].is_ocr);
    // Text read from a still picture has no start time, while the same kind with a start, as in
    // "vid", reports it.
    EXPECT_EQ(by_id["pic"].ocr_start_ms, std::nullopt);
    EXPECT_EQ(by_id["vid"].ocr_start_ms, 3000);
    EXPECT_EQ(by_id["snd"].sound_start_ms, 1500);
    EXPECT_FALSE(by_id["snd"].is_ocr);
    EXPECT_EQ(by_id["snd"].transcript_moment_ms, std::nullopt);
}

// Positions count the text without the highlight marks, otherwise they would not line up with the
// offsets in the blob.
TEST(KeywordMoment, TightestStretchOfDistinctTerms) {
    // "Budget" at 0, "plan" at 30, "budget" again at 40: the stretch 30..40 is the tightest.
    const std::string highlighted = kOpen + "Budget" + kClose + std::string(24, ' ') + kOpen +
                                    "plan" + kClose + "      " + kOpen + "budget" + kClose;
    const auto marks = marks_blob({{0, 100}, {25, 2000}, {35, 3000}});
    // The stretch starts at 30, and the last mark at or before that is the one at 25, so the
    // moment is 2000. Text without highlights gives the fallback, 1.
    EXPECT_EQ(highlighted_moment(highlighted, 1, std::span<const uint8_t>(marks)), 2000);
    EXPECT_EQ(highlighted_moment("no marks here", 1, std::span<const uint8_t>(marks)), 1);
}

// With places off, "photo" disappears because its meta text is exactly its place. "other" was
// taken in Oslo, so the same word in its meta text is not its place and stays searchable. "scan"
// goes because image text is off.
TEST_F(KeywordSearchDb, SwitchedOffKindsAreHidden) {
    add_memory(lib, "photo", 1000, "Reykjavik");
    add_chunk(lib, "photo", "meta", "Reykjavik");
    add_memory(lib, "other", 900, "Oslo");
    add_chunk(lib, "other", "meta", "Reykjavik trip, camera model");
    add_memory(lib, "scan", 800);
    add_chunk(lib, "scan", "ocr", "Reykjavik map");
    ASSERT_TRUE(set_setting(lib, "feature.places", "off"));
    ASSERT_TRUE(set_setting(lib, "feature.image_text", "off"));
    auto hits = search("reykjavik");
    ASSERT_TRUE(hits);
    ASSERT_EQ(hits->size(), 1u);
    EXPECT_EQ((*hits)[0].memory_id, "other");
}

TEST_F(KeywordSearchDb, SnippetCutOnBothSides) {
    add_memory(lib, "long", 1000);
    std::string text;
    for (int i = 0; i < 50; ++i) text += "alpha" + std::to_string(i) + " ";
    text += "needle ";
    for (int i = 0; i < 50; ++i) text += "omega" + std::to_string(i) + " ";
    add_chunk(lib, "long", "body", text);
    auto hits = search("needle");
    ASSERT_TRUE(hits);
    ASSERT_EQ(hits->size(), 1u);
    const std::string& s = (*hits)[0].snippet;
    // rfind with start 0 can only match at the beginning, so this tests the prefix. The ellipsis
    // takes three bytes in UTF-8, hence size() - 3 for the end.
    EXPECT_EQ(s.rfind("…", 0), 0u) << s;
    EXPECT_EQ(s.substr(s.size() - 3), "…") << s;
    EXPECT_NE(s.find(kOpen + "needle" + kClose), std::string::npos) << s;
}

// Dropping the full-text table makes the query fail. The caller must get a Database error, not an
// empty list that looks like no matches.
TEST_F(KeywordSearchDb, DatabaseErrorsAreReturned) {
    ASSERT_TRUE(lib.conn().execute_batch("DROP TABLE chunks_fts"));
    auto hits = search("anything");
    ASSERT_FALSE(hits);
    EXPECT_EQ(hits.error().kind(), LibraryError::Kind::Database);
}

}  // namespace
}  // namespace fennu::core
