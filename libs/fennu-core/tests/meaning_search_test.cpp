/*
 * Tests the search by meaning from the splitting of the scan over threads to the ranked hits, and
 * the order used for scores. The search scans an 8-bit copy of the vectors, keeps the best row of
 * each memory, then scores the candidates again with exact floats and cuts to k. Small libraries
 * built with VectorLibrary use tilted unit vectors, whose cosine with the query can be worked out
 * by hand. A longer test repeats these steps in plain loops over random libraries and demands the
 * same hits. VectorIndex::lock gives the tests a view of the in-memory rows and remembered
 * queries.
 */
#include "fennu/core/meaning_search.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>

#include "fennu/core/library.hpp"
#include "fennu/core/settings.hpp"
#include "meaning/vector_scan.hpp"
#include "meaning_test_support.hpp"

namespace fennu::core {
namespace {

using testing::kModel;
using testing::unit_vector;
using testing::VectorLibrary;

// Builds a query for the model the test vectors use by default. The fresh flag decides whether the
// search remembers the vector under its text, as KeepsFreshQueriesAndCutsToK checks both ways.
QueryVector query(std::vector<float> values, bool fresh = false) {
    return QueryVector{std::string(kModel), std::move(values), fresh};
}

// Keeps the order of the hits, so comparing the result checks the ranking too.
std::vector<std::string> ids_of(const std::vector<MeaningHit>& hits) {
    std::vector<std::string> out;
    for (const auto& h : hits) out.push_back(h.memory_id);
    return out;
}

TEST(ScanSlices, SplitsOverUpToEightThreadsOfAtLeast20000Rows) {
    using vector_scan::plan_slices;
    using vector_scan::Slice;
    // Ten threads are allowed, but 50,000 rows fill only two slices of 20,000. The last slice
    // takes the 10,000 that remain and may be smaller than the minimum.
    EXPECT_EQ(plan_slices(50'000, 10),
              (std::vector<Slice>{{0, 20'000}, {20'000, 40'000}, {40'000, 50'000}}));
    // Here the thread limit decides: 1,000,000 / 8 = 125,000 rows a slice.
    auto million = plan_slices(1'000'000, 8);
    ASSERT_EQ(million.size(), 8u);
    EXPECT_EQ(million[0], (Slice{0, 125'000}));
    EXPECT_EQ(million[7], (Slice{875'000, 1'000'000}));
    // Exactly 20,000 rows are still one slice, with no empty second one.
    EXPECT_EQ(plan_slices(20'000, 8), (std::vector<Slice>{{0, 20'000}}));
    // Rows enough for five slices, but two threads, so each takes 50,000.
    EXPECT_EQ(plan_slices(100'000, 2), (std::vector<Slice>{{0, 50'000}, {50'000, 100'000}}));
    EXPECT_TRUE(plan_slices(0, 8).empty());
}

TEST(ScanSlices, MergesSlicesInOrderKeepingTheEarlierOfEqualScores) {
    // Every row of memory 0 scores the same, so the first slice's row must win; memory 1's
    // best row lies in a later slice; NaN never displaces a kept score.
    constexpr std::size_t kRows = 70'000;
    const float nan = std::numeric_limits<float>::quiet_NaN();
    // With four threads or more the 70,000 rows make four slices, the last starting at 60,000,
    // which puts row 61,234 in it.
    ScanWorkers workers;
    auto best = vector_scan::scan_best_rows(
        workers, kRows, 3,
        [&](std::size_t begin, std::size_t end, std::vector<vector_scan::BestRow>& out) {
            for (std::size_t r = begin; r < end; ++r) {
                vector_scan::keep_best(out[0], 0.5f, uint32_t(r));
                vector_scan::keep_best(out[1], r == 61'234 ? 2.0f : 1.0f, uint32_t(r));
                if (r > 100) vector_scan::keep_best(out[2], r == 50'000 ? nan : -1.0f, uint32_t(r));
            }
        });
    EXPECT_EQ(best[0].row, 0u);
    EXPECT_EQ(best[1].row, 61'234u);
    // Memory 2 is offered nothing before row 101. Its first -1.0 is kept there, and neither the
    // equal scores after it nor the NaN at row 50,000 replaces it.
    EXPECT_EQ(best[2].row, 101u);
}

TEST(SearchByMeaning, RanksByExactCosineAndKeepsOneRowPerMemory) {
    VectorLibrary v;
    // b's text row is nearer than its image row; c's only row is a bit further away.
    v.add_text_memory("a", unit_vector(0, 1, 0.2f));
    v.add_memory("b");
    v.add_vector("b", "image", std::nullopt, unit_vector(0, 1, 1.0f));
    const int64_t b_chunk = v.add_chunk("b", "body", "b text");
    v.add_vector("b", "text", b_chunk, unit_vector(0, 1, 0.1f));
    v.add_text_memory("c", unit_vector(0, 1, 0.5f));
    v.add_text_memory("far", unit_vector(9));

    SearchTimings timings;
    // The cosine with axis 0 is 1 / sqrt(1 + tilt * tilt): about 0.995 for b's text, 0.981 for a,
    // 0.894 for c and 0.707 for b's image. The three places go to b, a and c, with b listed once.
    auto hits = search_by_meaning(v.lib, query(unit_vector(0)), "q", 3, timings);
    ASSERT_TRUE(hits.has_value());
    EXPECT_EQ(ids_of(*hits), (std::vector<std::string>{"b", "a", "c"}));
    EXPECT_EQ((*hits)[0].chunk_id, b_chunk);
    EXPECT_EQ((*hits)[0].part, VectorPart::Text);
    // Exact f32 cosines, not the 8-bit approximation.
    EXPECT_FLOAT_EQ((*hits)[0].score, unit_vector(0, 1, 0.1f)[0]);
    // Counts the rows scanned and not the hits: one each for a, c and far, and two for b.
    EXPECT_EQ(timings.vectors, 5u);
    EXPECT_GT(timings.vector_scan.count(), 0);
}

TEST(SearchByMeaning, SwitchedOffFeaturesTakeNoPart) {
    VectorLibrary v;
    // This memory has two rows so that the test can see which one answers: the image with cosine
    // 1, or the text with about 0.707 once images are out.
    v.add_memory("mixed");
    v.add_vector("mixed", "image", std::nullopt, unit_vector(0));
    v.add_vector("mixed", "text", v.add_chunk("mixed", "body", "t"), unit_vector(0, 1, 1.0f));
    v.add_memory("video");
    v.add_vector("video", "frame", std::nullopt, unit_vector(0, 1, 0.3f), kModel, 4200);
    v.add_text_memory("ocr", unit_vector(0, 1, 0.2f), "ocr");
    v.add_text_memory("said", unit_vector(0, 1, 0.2f), "transcript");
    v.add_text_memory("sound", unit_vector(0, 1, 0.2f), "sound");
    v.add_memory("placed", "Oslo");
    v.add_vector("placed", "text", v.add_chunk("placed", "meta", "Oslo"), unit_vector(0, 1, 0.2f));

    struct Case {
        std::vector<std::string> off;
        std::vector<std::string> found;  // sorted
        std::optional<VectorPart> mixed_part;
    };
    // The visual feature governs image and frame rows, and meaning governs the text rows of all
    // kinds used here. The others each take out one source of text: image_text the ocr chunk,
    // speech the transcript, sounds the sound chunk, and places the text of the memory that has a
    // place.
    const Case cases[] = {
        {{}, {"mixed", "ocr", "placed", "said", "sound", "video"}, VectorPart::Image},
        {{"visual"}, {"mixed", "ocr", "placed", "said", "sound"}, VectorPart::Text},
        {{"meaning"}, {"mixed", "video"}, VectorPart::Image},
        {{"image_text", "speech"}, {"mixed", "placed", "sound", "video"}, VectorPart::Image},
        {{"sounds", "places"}, {"mixed", "ocr", "said", "video"}, VectorPart::Image},
    };
    for (const auto& c : cases) {
        VectorLibrary* lib = &v;
        // Settings stay in the library from one case to the next, so all six features are switched
        // on again before the case turns its own off.
        for (const char* f : {"visual", "meaning", "image_text", "speech", "sounds", "places"})
            ASSERT_TRUE(set_setting(lib->lib, std::string("feature.") + f, "on"));
        for (const auto& f : c.off) lib->set_feature_off(f);
        SearchTimings timings;
        auto hits = search_by_meaning(v.lib, query(unit_vector(0)), "q", 20, timings);
        ASSERT_TRUE(hits.has_value());
        auto found = ids_of(*hits);
        // Four of the memories share the tilt 0.2 and so the same score. Sorting by id leaves only
        // the question of who was found.
        std::sort(found.begin(), found.end());
        EXPECT_EQ(found, c.found) << ::testing::PrintToString(c.off);
        for (const auto& h : *hits) {
            if (h.memory_id == "mixed") {
                EXPECT_EQ(h.part, c.mixed_part);
            } else if (h.memory_id == "video") {
                EXPECT_EQ(h.start_ms, 4200);
            }
        }
    }
}

TEST(SearchByMeaning, BothMeaningAndVisualOffLeavesEverythingUntouched) {
    VectorLibrary v;
    v.add_text_memory("a", unit_vector(0));
    v.set_feature_off("meaning");
    v.set_feature_off("visual");
    SearchTimings timings;
    // An arbitrary mark that survives only if the search returns before it writes its timings.
    timings.vectors = 77;
    // The query is passed as fresh, so it would show up among the recent ones if the search went
    // on to remember it.
    auto hits = search_by_meaning(v.lib, query(unit_vector(0), true), "q", 20, timings);
    ASSERT_TRUE(hits.has_value());
    EXPECT_TRUE(hits->empty());
    EXPECT_EQ(timings.vectors, 77u);
    auto g = VectorIndex::lock(v.lib);
    // No rows means that the in-memory copy was not even loaded.
    EXPECT_TRUE(g->rows().empty());
    EXPECT_TRUE(g->recent_queries().empty());
}

TEST(SearchByMeaning, EqualScoresKeepTheLowerEmbeddingId) {
    VectorLibrary v;
    v.add_memory("m");
    // Both rows hold the same vector, so only the tie rule can choose between them. The first
    // inserted has the lower id.
    const int64_t first = v.add_vector("m", "text", v.add_chunk("m", "body", "1"), unit_vector(0));
    v.add_vector("m", "text", v.add_chunk("m", "body", "2"), unit_vector(0));
    SearchTimings timings;
    auto hits = search_by_meaning(v.lib, query(unit_vector(0)), "q", 20, timings);
    ASSERT_TRUE(hits.has_value());
    ASSERT_EQ(hits->size(), 1u);
    // A hit names its chunk and not its embedding, so the expected chunk is looked up from the
    // embedding id.
    auto chunk = v.lib.conn().query_int64(
        ("SELECT chunk_id FROM embeddings WHERE id = " + std::to_string(first)).c_str());
    EXPECT_EQ((*hits)[0].chunk_id, *chunk);
}

TEST(SearchByMeaning, DropsCandidatesWhoseStoredVectorCannotBeRead) {
    VectorLibrary v;
    v.add_text_memory("a", unit_vector(0));
    const int64_t b = v.add_text_memory("b", unit_vector(0, 1, 0.1f));
    v.add_text_memory("c", unit_vector(0, 1, 0.2f));
    SearchTimings timings;
    // Loads the in-memory copy while all three vectors are whole. Without this search b would not
    // be a candidate later on.
    ASSERT_TRUE(search_by_meaning(v.lib, query(unit_vector(0)), "q", 3, timings));
    // Changed behind the copy's back (no delete, so no removal record).
    v.exec(
        "PRAGMA ignore_check_constraints = ON; UPDATE embeddings SET vector = x'00' WHERE id = " +
        std::to_string(b) + ";");
    // The copy still offers b as a candidate. It drops out when its stored vector is read for the
    // exact score, since one byte cannot hold 256 floats, and the search goes on with the others
    // instead of failing.
    auto hits = search_by_meaning(v.lib, query(unit_vector(0)), "q", 3, timings);
    ASSERT_TRUE(hits.has_value());
    EXPECT_EQ(ids_of(*hits), (std::vector<std::string>{"a", "c"}));
}

TEST(SearchByMeaning, KeepsFreshQueriesAndCutsToK) {
    VectorLibrary v;
    // Each memory leans a little further from axis 0, from cosine 1 for m0 to about 0.86 for m59,
    // so the expected ranking is simply the order of insertion.
    for (int i = 0; i < 60; ++i)
        v.add_text_memory("m" + std::to_string(i), unit_vector(0, 1, 0.01f * float(i)));
    SearchTimings timings;
    auto hits = search_by_meaning(v.lib, query(unit_vector(0), true), "fresh text", 5, timings);
    ASSERT_TRUE(hits.has_value());
    EXPECT_EQ(ids_of(*hits), (std::vector<std::string>{"m0", "m1", "m2", "m3", "m4"}));
    ASSERT_TRUE(search_by_meaning(v.lib, query(unit_vector(1), false), "old text", 5, timings));
    auto g = VectorIndex::lock(v.lib);
    EXPECT_EQ(g->recent_vector(kModel, "fresh text"), unit_vector(0));
    EXPECT_EQ(g->recent_vector(kModel, "old text"), std::nullopt);
}

TEST(SearchByMeaning, ShortQueriesAndOtherModelsAndEmptyCopies) {
    VectorLibrary v;
    SearchTimings timings;
    // An empty library gives a successful search without hits, not an error.
    auto none = search_by_meaning(v.lib, query(unit_vector(0)), "q", 20, timings);
    ASSERT_TRUE(none.has_value());
    EXPECT_TRUE(none->empty());

    v.add_text_memory("a", unit_vector(0));
    v.add_memory("b");
    // The same vector as a's, so only the other model name can keep b out of the hits.
    v.add_vector("b", "image", std::nullopt, unit_vector(0), "other-model");
    // A query of two values is scored as if the rest were zero: against axis 0 that gives 0.6 * 1
    // + 0.8 * 0 = 0.6.
    auto hits = search_by_meaning(v.lib, query({0.6f, 0.8f}), "q", 20, timings);
    ASSERT_TRUE(hits.has_value());
    ASSERT_EQ(ids_of(*hits), std::vector<std::string>{"a"});
    EXPECT_FLOAT_EQ((*hits)[0].score, 0.6f);
}

// The whole search against the plainest reading of its steps, on random libraries whose
// vectors come from a small pool (equal scores everywhere), with memories of several rows and
// parts, fewer memories than candidates, and switched-off features.
TEST(SearchByMeaning, SameHitsAsThePlainPathOnRandomLibraries) {
    struct Case {
        std::size_t memories, pool, k;
        std::vector<std::string> off;
    };
    // Six vectors shared by 60 memories force many equal scores, while a pool of 1,000 leaves far
    // fewer.
    const Case cases[] = {
        {120, 12, 5, {}},
        {120, 40, 20, {"visual"}},
        {60, 6, 200, {"image_text"}},  // fewer memories than hits wanted
        {150, 1000, 20, {"meaning"}},
    };
    // Seeds come from a fixed counter, so a failing case can be run again with the same data.
    uint32_t seed = 100;
    for (const auto& c : cases) {
        VectorLibrary v;
        std::mt19937 rng(seed++);
        std::vector<std::vector<float>> pool;
        for (std::size_t i = 0; i < c.pool; ++i)
            pool.push_back(testing::random_unit_vector(seed++));
        // The test's own record of an embedding row. Its index in the list plays the part of the
        // scan's row number, which settles equal scores.
        struct Stored {
            uint32_t memory;
            std::string memory_id;
            std::optional<int64_t> chunk_id, start_ms;
            VectorPart part;
            bool ocr;
            std::vector<float> values;
        };
        std::vector<Stored> stored;  // in embedding id order
        std::uniform_int_distribution<std::size_t> pick(0, c.pool - 1);
        std::uniform_int_distribution<int> kind(0, 5), count(1, 4);
        for (uint32_t m = 0; m < c.memories; ++m) {
            const std::string id = "m" + std::to_string(m);
            v.add_memory(id);
            bool has_image = false;  // one picture vector a memory
            for (int r = count(rng); r > 0; --r) {
                Stored s{
                    m, id, std::nullopt, std::nullopt, VectorPart::Text, false, pool[pick(rng)]};
                const int k = kind(rng);
                // Kind 0 is an image, 1 a frame, 2 ocr text and 3 to 5 body text. A second 0
                // within one memory falls through to the last branch and becomes body text.
                if (k == 0 && !has_image) {
                    has_image = true;
                    s.part = VectorPart::Image;
                    v.add_vector(id, "image", std::nullopt, s.values);
                } else if (k == 1) {
                    s.part = VectorPart::Frame;
                    // r counts down, so the frames of one memory get different times, such as 3000
                    // and then 2000.
                    s.start_ms = 1000 * r;
                    v.add_vector(id, "frame", std::nullopt, s.values, kModel, s.start_ms);
                } else {
                    s.ocr = k == 2;
                    s.chunk_id = v.add_chunk(id, s.ocr ? "ocr" : "body", "t");
                    v.add_vector(id, "text", s.chunk_id, s.values);
                }
                stored.push_back(s);
            }
        }
        for (const auto& f : c.off) v.set_feature_off(f);
        auto off = [&](std::string_view f) {
            return std::find(c.off.begin(), c.off.end(), f) != c.off.end();
        };

        const auto query_values = testing::random_unit_vector(seed++);
        const auto q = quantise_vector(query_values);
        std::vector<vector_scan::BestRow> best(c.memories);
        for (uint32_t r = 0; r < stored.size(); ++r) {
            const auto& s = stored[r];
            // Image and frame rows depend on visual alone. Text rows need meaning, and ocr rows
            // need image_text as well.
            const bool skipped = s.part != VectorPart::Text
                                     ? off("visual")
                                     : off("meaning") || (s.ocr && off("image_text"));
            if (skipped) continue;
            const auto row = quantise_vector(s.values);
            // Products of 8-bit values are at most 128 * 128 = 16,384, and 256 of them add up to
            // 4,194,304, well within int32. Integer sums are exact, so the order of adding cannot
            // matter.
            int32_t sum = 0;
            for (std::size_t i = 0; i < kVectorWidth; ++i)
                sum += int32_t(q.values[i]) * row.values[i];
            // The grouping of the product matters: floats round at each step, and another grouping
            // could shift a score by a bit and let another row win.
            vector_scan::keep_best(best[s.memory], (q.scale * float(sum)) * row.scale, r);
        }
        // Takes more candidates than hits, as the approximate order may differ from the exact one:
        // 45 for k = 5, 60 for k = 20 and 400 for k = 200. Another width here could let in or
        // leave out memories near the cut.
        const auto candidates =
            vector_scan::best_memories_from_rows(best, std::max(2 * c.k, c.k + 40));
        std::vector<MeaningHit> expected;
        for (const auto& cand : candidates) {
            const auto& s = stored[cand.row];
            expected.push_back(MeaningHit{s.chunk_id, s.start_ms, s.memory_id,
                                          exact_dot(query_values, s.values), s.part});
        }
        // The sort is stable so that equal exact scores keep the candidates' order.
        std::stable_sort(expected.begin(), expected.end(), [](const auto& a, const auto& b) {
            return total_order_key(a.score) > total_order_key(b.score);
        });
        // Cut only after the exact sort, or a memory that the 8-bit scores put too low would be
        // lost.
        if (expected.size() > c.k) expected.resize(c.k);

        SearchTimings timings;
        auto hits = search_by_meaning(v.lib, query(query_values), "q", c.k, timings);
        ASSERT_TRUE(hits.has_value());
        EXPECT_EQ(*hits, expected) << c.memories << " memories, k " << c.k;
        // Two empty lists would compare equal and prove nothing.
        EXPECT_FALSE(hits->empty());
    }
}

TEST(TotalOrder, SortsLikeIeee754TotalOrder) {
    const float inf = std::numeric_limits<float>::infinity();
    const float nan = std::numeric_limits<float>::quiet_NaN();
    // Negating a NaN flips its sign bit, which puts it below minus infinity. -0.0f sorts before
    // 0.0f although == calls them equal, and 1e-40f is a subnormal just above zero. Checking
    // neighbours is enough, as the order of integer keys carries over to all pairs.
    const float ordered[] = {-nan, -inf, -1.0f, -0.0f, 0.0f, 1e-40f, 1.0f, inf, nan};
    for (std::size_t i = 1; i < std::size(ordered); ++i)
        EXPECT_LT(total_order_key(ordered[i - 1]), total_order_key(ordered[i])) << i;
}

}  // namespace
}  // namespace fennu::core
