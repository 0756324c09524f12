/*
 * Checks how word hits and meaning hits become one explained result list. The tests follow the
 * path of a search: weak meaning hits are cut, with or without second-look scores, the rest are
 * fused with word hits by rank, and each fused hit is given its reasons, moment and snippet. The
 * cutting and merging tests need only hits built in memory. The last two use a VectorLibrary, and
 * the one on handing over hits puts a stub in place of the word search to see what it is given.
 */
#include "fennu/core/fusion.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "fennu/core/library.hpp"
#include "meaning_test_support.hpp"

namespace fennu::core {
namespace {

using testing::VectorLibrary;

MeaningHit meaning(std::string id, float score, VectorPart part = VectorPart::Text,
                   std::optional<int64_t> chunk = std::nullopt,
                   std::optional<int64_t> start = std::nullopt) {
    // The fields are filled by position, and their order differs from this helper's parameters:
    // chunk and start come first.
    return MeaningHit{chunk, start, std::move(id), score, part};
}

KeywordHit keyword(std::string id, int pass = 0) {
    KeywordHit k;
    k.memory_id = std::move(id);
    // The match stands between the private-use characters U+E000 and U+E001. A hex escape runs on
    // while hex digits follow, so a word beginning with a to f could not directly follow the first
    // mark in this literal.
    k.snippet = "a \xee\x80\x80match\xee\x80\x81";
    k.pass = pass;
    return k;
}

template <typename Hits>
std::vector<std::string> ids_of(const Hits& hits) {
    std::vector<std::string> out;
    for (const auto& h : hits) out.push_back(h.memory_id);
    return out;
}

TEST(KeepMeaningHits, CutsBelowTheBestLessAMarginButNeverBelowTheFloor) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    struct Case {
        std::vector<float> scores;
        std::vector<std::string> kept;
    };
    // Together the rows pin both limits. 0.67 stays under a best of 0.70 while 0.66 goes under
    // 0.71, so the margin lies between 0.03 and 0.05. In the third row 0.63 is only 0.03 below its
    // best and still goes, so there it is the floor that cuts, between 0.63 and 0.64. A lone 0.50
    // is its own best and falls to the floor as well.
    const Case cases[] = {
        {{0.71f, 0.69f, 0.66f, 0.60f}, {"0", "1"}},
        {{0.80f, 0.78f, 0.65f}, {"0", "1"}},
        {{0.66f, 0.64f, 0.63f}, {"0", "1"}},
        {{nan, 0.70f, 0.67f, 0.65f}, {"1", "2"}},  // NaN neither raises the best nor stays
        {{0.50f}, {}},
        {{}, {}},
    };
    for (const auto& c : cases) {
        std::vector<MeaningHit> hits;
        // Each id is the hit's index in scores, so the kept lists name positions.
        for (std::size_t i = 0; i < c.scores.size(); ++i)
            hits.push_back(meaning(std::to_string(i), c.scores[i]));
        EXPECT_EQ(ids_of(keep_meaning_hits(hits, nullptr)), c.kept)
            << ::testing::PrintToString(c.scores);
    }
}

TEST(KeepMeaningHits, SecondLookRescuesDropsAndReorders) {
    const std::vector<MeaningHit> hits = {
        meaning("rescued", 0.55f),  // below the cut, judged 0.6
        meaning("doubted", 0.90f),  // judged 0.3: dropped
        meaning("frame", 0.90f, VectorPart::Frame, std::nullopt, 1000),  // judged 0.3 as a frame
        meaning("unjudged", 0.89f, VectorPart::Text, 7),                 // no score could be made
        meaning("unlisted", 0.88f),
        meaning("low", 0.70f),  // below the cut, no entry
    };
    // An entry is keyed by memory id, part and chunk. An empty value means the hit was looked at
    // without getting a score; like a missing entry, it leaves the hit to the ordinary cut.
    SecondLookScores scores;
    scores[{"rescued", VectorPart::Text, std::nullopt}] = SecondLookScore{0.6f, 0};
    scores[{"doubted", VectorPart::Text, std::nullopt}] = SecondLookScore{0.3f, 0};
    // The hit's start of 1000 is not part of the key, so this entry still finds it. The same 0.3
    // that drops a Text hit leaves this Frame hit in.
    scores[{"frame", VectorPart::Frame, std::nullopt}] = SecondLookScore{0.3f, 2};
    scores[{"unjudged", VectorPart::Text, 7}] = std::nullopt;
    // Judged hits reorder among their own places (0 and 1); the others stay put.
    EXPECT_EQ(ids_of(keep_meaning_hits(hits, &scores)),
              (std::vector<std::string>{"rescued", "frame", "unjudged", "unlisted"}));

    const std::vector<MeaningHit> kept = {meaning("A", 0.70f), meaning("B", 0.69f),
                                          meaning("C", 0.68f)};
    // A and C are judged and hold places 0 and 2. C's 0.7 beats A's 0.5, so they swap, while B,
    // without an entry, keeps place 1.
    SecondLookScores abc;
    abc[{"A", VectorPart::Text, std::nullopt}] = SecondLookScore{0.5f, 0};
    abc[{"C", VectorPart::Text, std::nullopt}] = SecondLookScore{0.7f, 0};
    EXPECT_EQ(ids_of(keep_meaning_hits(kept, &abc)), (std::vector<std::string>{"C", "B", "A"}));
    // The key includes the part and the chunk: a picture's score is not a passage's.
    SecondLookScores other_key;
    // Applied to the Text hit, a score of 0.0 would drop A, so an unchanged list shows that the
    // entry was not used.
    other_key[{"A", VectorPart::Image, std::nullopt}] = SecondLookScore{0.0f, 0};
    EXPECT_EQ(ids_of(keep_meaning_hits(kept, &other_key)), ids_of(kept));
}

TEST(MergeHits, ReciprocalRankSumsAndTieBreaks) {
    const std::vector<KeywordHit> words = {keyword("k0"), keyword("k1"), keyword("both")};
    const std::vector<MeaningHit> meanings = {meaning("both", 0.9f), meaning("m1", 0.8f),
                                              meaning("m2", 0.7f)};
    auto fused = merge_keyword_and_meaning_hits(words, meanings, 10);
    // Six hits go in, and the two for "both" become one.
    ASSERT_EQ(fused.size(), 5u);
    EXPECT_EQ(fused[0].memory_id, "both");
    // Each list adds 1 / (60 + rank), with ranks counted from 1: "both" is third among the words
    // and first among the meanings. The comparison is exact, without a tolerance.
    EXPECT_EQ(fused[0].score, 1.0f / 63.0f + 1.0f / 61.0f);
    EXPECT_TRUE(fused[0].keyword && fused[0].meaning);
    // k1 and m1 tie at 1/62: keyword evidence first; k0 and the tie above it at 1/61.
    EXPECT_EQ(ids_of(fused), (std::vector<std::string>{"both", "k0", "k1", "m1", "m2"}));
    EXPECT_EQ(fused[3].score, 1.0f / 62.0f);
    EXPECT_FALSE(fused[3].keyword.has_value());

    // Equal evidence: the higher meaning score, then the smaller memory id.
    auto a_first = merge_keyword_and_meaning_hits(std::vector<KeywordHit>{keyword("b")},
                                                  std::vector<MeaningHit>{meaning("a", 0.5f)}, 10);
    // Both score 1/61. Having words puts b first, although a has the smaller id and the only
    // meaning score.
    EXPECT_EQ(ids_of(a_first), (std::vector<std::string>{"b", "a"}));
    std::vector<FusedHit> ties = merge_keyword_and_meaning_hits(
        std::vector<KeywordHit>{keyword("x"), keyword("y")},
        std::vector<MeaningHit>{meaning("y", 0.6f), meaning("x", 0.9f)}, 10);
    // x: 1/61 + 1/62, y: 1/62 + 1/61 — equal sums, both with words: x has the higher meaning.
    ASSERT_EQ(ties.size(), 2u);
    EXPECT_EQ(ties[0].score, ties[1].score);
    EXPECT_EQ(ids_of(ties), (std::vector<std::string>{"x", "y"}));
    ties = merge_keyword_and_meaning_hits(
        std::vector<KeywordHit>{keyword("q"), keyword("p")},
        std::vector<MeaningHit>{meaning("p", 0.5f), meaning("q", 0.5f)}, 10);
    // Sums and meaning scores are equal here, so the id decides, against the order of the word
    // list.
    EXPECT_EQ(ids_of(ties), (std::vector<std::string>{"p", "q"}));

    EXPECT_EQ(merge_keyword_and_meaning_hits(words, meanings, 2).size(), 2u);
}

TEST(FuseWordAndMeaningHits, HandsTheKeptHitsToTheWordSearch) {
    VectorLibrary v;
    struct Call {
        std::vector<std::string> meaning;
        bool took_part;
        std::size_t limit;
    };
    std::vector<Call> calls;
    // The stub records what it receives and merges it with no word hits, so the ids that come back
    // are exactly the meaning hits it was handed.
    KeywordSearch search = [&](Library&, std::string_view query, std::span<const MeaningHit> m,
                               bool took_part, std::size_t limit,
                               std::chrono::nanoseconds& time) -> Result<std::vector<FusedHit>> {
        EXPECT_EQ(query, "invoice");
        calls.push_back({ids_of(m), took_part, limit});
        time = std::chrono::milliseconds(3);
        return merge_keyword_and_meaning_hits({}, m, limit);
    };
    std::chrono::nanoseconds time{0};
    // No meaning hits at all (nullopt) must reach the word search as an empty list with took_part
    // false, which tells it apart from a meaning search that ran and kept nothing.
    auto without =
        fuse_word_and_meaning_hits(search, v.lib, "invoice", std::nullopt, nullptr, 5, time);
    ASSERT_TRUE(without.has_value());
    EXPECT_EQ(time, std::chrono::milliseconds(3));
    // With a best of 0.8, b at 0.5 is below the cut and must be gone before the word search is
    // called.
    const std::vector<MeaningHit> hits = {meaning("a", 0.8f), meaning("b", 0.5f)};
    auto with = fuse_word_and_meaning_hits(search, v.lib, "invoice", hits, nullptr, 5, time);
    ASSERT_TRUE(with.has_value());
    EXPECT_EQ(ids_of(*with), std::vector<std::string>{"a"});
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_FALSE(calls[0].took_part);
    EXPECT_TRUE(calls[0].meaning.empty());
    EXPECT_TRUE(calls[1].took_part);
    EXPECT_EQ(calls[1].meaning, std::vector<std::string>{"a"});
    EXPECT_EQ(calls[1].limit, 5u);

    KeywordSearch broken = [](Library&, std::string_view, std::span<const MeaningHit>, bool,
                              std::size_t,
                              std::chrono::nanoseconds&) -> Result<std::vector<FusedHit>> {
        // The word search's error must come out as a failure, not as an empty result.
        return fail(DbError{1, "boom"});
    };
    auto failed = fuse_word_and_meaning_hits(broken, v.lib, "x", hits, nullptr, 5, time);
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error().kind(), LibraryError::Kind::Database);
}

TEST(ExplainHit, WordReasonsThenMeaningReasonsWithMomentAndSnippet) {
    VectorLibrary v;
    v.add_memory("rec");
    const std::string long_text(300, 'x');
    const int64_t said = v.add_chunk("rec", "transcript", std::string("é") + long_text, 7000);
    const int64_t body = v.add_chunk("rec", "body", "body text", std::nullopt);
    ASSERT_EQ(*chunk_start_ms(v.lib, said), 7000);
    // A chunk stored without a start and an id this test never added both give an empty value, not
    // an error.
    EXPECT_EQ(*chunk_start_ms(v.lib, body), std::nullopt);
    EXPECT_EQ(*chunk_start_ms(v.lib, 999), std::nullopt);

    auto explain = [&](FusedHit hit) {
        auto e = explain_hit(v.lib, hit);
        EXPECT_TRUE(e.has_value());
        return *e;
    };
    // Meaning alone, a transcript passage: its start and its first 240 characters.
    auto only_meaning =
        explain(FusedHit{"rec", std::nullopt, meaning("rec", 0.8f, VectorPart::Text, said), 0});
    EXPECT_EQ(only_meaning.reasons, std::vector<HitReason>{HitReason::SimilarMeaning});
    // The hit carries no start of its own; 7000 is read from the chunk it points to.
    EXPECT_EQ(only_meaning.moment_ms, 7000);
    // The limit counts characters, not bytes: é takes two bytes in UTF-8, so these 240 characters
    // are 241 bytes. A cut at 240 bytes would keep one x fewer.
    EXPECT_EQ(only_meaning.snippet, std::string("é") + std::string(239, 'x'));

    struct Case {
        // Changes a fresh word hit of pass 0, so what it sets is all that can move the reason away
        // from ExactWords.
        std::function<void(KeywordHit&)> edit;
        HitReason reason;
        std::optional<int64_t> moment;
    };
    const Case cases[] = {
        {[](KeywordHit& k) {
             k.is_ocr = true;
             k.ocr_start_ms = 4000;
         },
         HitReason::TextInVideo, 4000},
        {[](KeywordHit& k) { k.is_ocr = true; }, HitReason::TextInImage, std::nullopt},
        {[](KeywordHit& k) { k.transcript_moment_ms = 1200; }, HitReason::SaidInRecording, 1200},
        {[](KeywordHit& k) { k.sound_start_ms = 300; }, HitReason::HeardInRecording, 300},
        {[](KeywordHit&) {}, HitReason::ExactWords, std::nullopt},
        {[](KeywordHit& k) { k.pass = 1; }, HitReason::SomeWords, std::nullopt},
    };
    for (const auto& c : cases) {
        KeywordHit k = keyword("rec");
        c.edit(k);
        auto e = explain(FusedHit{"rec", k, std::nullopt, 0});
        EXPECT_EQ(e.reasons, std::vector<HitReason>{c.reason}) << hit_reason_name(c.reason);
        EXPECT_EQ(e.moment_ms, c.moment) << hit_reason_name(c.reason);
        EXPECT_EQ(e.snippet, k.snippet);
    }

    // Both: the word moment and snippet stand; a frame gives its own moment only when none.
    KeywordHit k = keyword("rec");
    // Competes with the 7000 of the transcript chunk below; the word hit's moment must win.
    k.transcript_moment_ms = 1200;
    auto both = explain(FusedHit{"rec", k, meaning("rec", 0.8f, VectorPart::Text, said), 0});
    EXPECT_EQ(both.reasons,
              (std::vector<HitReason>{HitReason::SaidInRecording, HitReason::SimilarMeaning}));
    EXPECT_EQ(both.moment_ms, 1200);
    EXPECT_EQ(both.snippet, k.snippet);
    // A frame hit has its own start but no chunk, so it gives a moment and no snippet.
    auto frame = explain(FusedHit{"rec", std::nullopt,
                                  meaning("rec", 0.8f, VectorPart::Frame, std::nullopt, 9000), 0});
    EXPECT_EQ(frame.reasons, std::vector<HitReason>{HitReason::ShownInVideo});
    EXPECT_EQ(frame.moment_ms, 9000);
    EXPECT_EQ(frame.snippet, std::nullopt);
    auto picture =
        explain(FusedHit{"rec", keyword("rec"), meaning("rec", 0.8f, VectorPart::Image), 0});
    EXPECT_EQ(picture.reasons,
              (std::vector<HitReason>{HitReason::ExactWords, HitReason::LooksSimilar}));
    // None of the hits explained above gives SimilarItem; only its name is checked.
    EXPECT_EQ(hit_reason_name(HitReason::SimilarItem), "similar_item");
}

}  // namespace
}  // namespace fennu::core
