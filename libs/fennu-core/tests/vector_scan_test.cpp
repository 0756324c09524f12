// The bounded per-thread scan against the plain one: same memories, same rows, same scores.
#include "meaning/vector_scan.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>
#include <random>
#include <tuple>

#include "fennu/core/meaning_search.hpp"
#include "meaning/scan_workers.hpp"
#include "meaning/vector_dot.hpp"

namespace fennu::core::vector_scan {
namespace {

// Every memory's best row in row order (strictly greater wins), then the `count` that rank
// first, in ascending memory index: the search's candidates written the plainest way.
std::vector<Candidate> plain_candidates(const std::vector<std::pair<float, uint32_t>>& scored,
                                        std::size_t memories, std::size_t count) {
    std::vector<BestRow> best(memories);
    for (uint32_t r = 0; r < scored.size(); ++r)
        if (scored[r].second != kNoRow) keep_best(best[scored[r].second], scored[r].first, r);
    std::vector<Candidate> all;
    for (uint32_t m = 0; m < memories; ++m)
        if (best[m].row != kNoRow) all.push_back(Candidate{best[m].score, m, best[m].row});
    std::sort(all.begin(), all.end(), ranks_before);
    if (all.size() > count) all.resize(count);
    std::sort(all.begin(), all.end(), [](auto& a, auto& b) { return a.memory < b.memory; });
    return all;
}

TEST(TopMemories, KeepsTheBestMemoriesWithTheirEarliestBestRow) {
    struct Case {
        std::size_t capacity, memories, rows, distinct_scores;
    };
    const Case cases[] = {
        {1, 5, 100, 3},           {8, 3, 50, 2},  // fewer memories than places
        {60, 1000, 20000, 7},                     // many ties
        {60, 200, 20000, 100000}, {300, 5000, 50000, 40}, {120, 100000, 30000, 1000000},
    };
    std::mt19937 rng(7);
    for (const auto& c : cases) {
        std::uniform_int_distribution<uint32_t> memory(0, uint32_t(c.memories - 1));
        std::uniform_int_distribution<uint32_t> level(0, uint32_t(c.distinct_scores - 1));
        std::vector<std::pair<float, uint32_t>> scored;
        TopMemories top(c.capacity);
        for (uint32_t r = 0; r < c.rows; ++r) {
            // Scores drift upwards so entries keep being pushed out and improved.
            const float score = float(level(rng)) + float(r % 97) * 0.001f;
            const uint32_t m = memory(rng);
            scored.emplace_back(score, m);
            if (!(score < top.threshold())) top.offer(score, m, r);
        }
        std::vector<Candidate> got(top.entries().begin(), top.entries().end());
        std::sort(got.begin(), got.end(), [](auto& a, auto& b) { return a.memory < b.memory; });
        EXPECT_EQ(got, plain_candidates(scored, c.memories, c.capacity))
            << c.capacity << " of " << c.memories;
    }
}

struct RandomRows {
    std::vector<VectorRow> rows;
    std::vector<int8_t> values;
    std::vector<float> scales;
    std::size_t memories = 0;
    RowsView view() const { return RowsView{rows, values, scales, memories}; }
};

// Rows drawn from a small pool of vectors and scales, so equal scores are common; memories
// either in runs of rows or scattered over the whole copy.
RandomRows random_rows(std::mt19937& rng, std::size_t rows, std::size_t memories, std::size_t pool,
                       bool scattered) {
    RandomRows out;
    out.memories = memories;
    std::uniform_int_distribution<int> value(-127, 127);
    std::vector<std::vector<int8_t>> patterns(pool, std::vector<int8_t>(kVectorWidth));
    for (auto& p : patterns)
        for (auto& v : p) v = static_cast<int8_t>(value(rng));
    std::uniform_int_distribution<std::size_t> pick(0, pool - 1);
    std::uniform_int_distribution<uint32_t> memory(0, uint32_t(memories - 1));
    std::uniform_int_distribution<int> kind(0, 9);
    const float scales[] = {0.004f, 0.005f, 0.0045f};
    for (std::size_t r = 0; r < rows; ++r) {
        const auto& p = patterns[pick(rng)];
        out.values.insert(out.values.end(), p.begin(), p.end());
        out.scales.push_back(scales[r % 3]);
        VectorRow row;
        row.embedding_id = int64_t(r) + 1;
        row.memory_index = scattered ? memory(rng) : uint32_t(r * memories / rows);
        const int k = kind(rng);
        row.part = k < 2 ? VectorPart::Image : k < 3 ? VectorPart::Frame : VectorPart::Text;
        row.chunk_class = k == 3 ? ChunkClass::Title : k == 4 ? ChunkClass::Ocr : ChunkClass::Other;
        out.rows.push_back(row);
    }
    return out;
}

std::vector<std::pair<float, uint32_t>> plain_scores(const RandomRows& set,
                                                     const QuantisedVector& q,
                                                     const SkipRow& skip) {
    const auto prepared = vector_dot::prepare(q.values);
    std::vector<std::pair<float, uint32_t>> out;
    for (std::size_t r = 0; r < set.rows.size(); ++r) {
        int32_t sum = 0;
        vector_dot::dot_rows_scalar(prepared, set.values.data() + r * kVectorWidth, 1, &sum);
        const float score = (q.scale * float(sum)) * set.scales[r];
        out.emplace_back(score, skip(set.rows[r]) ? kNoRow : set.rows[r].memory_index);
    }
    return out;
}

TEST(BestMemories, EqualsThePlainScanOnRandomCopies) {
    struct Case {
        std::size_t rows, memories, pool;
        bool scattered;
        std::size_t count;
        int skip;  // 0 none, 1 pictures and frames, 2 titles and text read from pictures
    };
    const Case cases[] = {
        {1000, 300, 20, true, 60, 0},        // one thread
        {1000, 30, 20, true, 120, 1},        // fewer memories than candidates
        {130'000, 40'000, 40, true, 60, 0},  // several threads, many ties
        {130'000, 40'000, 5000, false, 300, 2},
        {90'000, 50, 5000, true, 40, 1},     // every memory spread over every thread
        {90'000, 90'000, 3, false, 120, 0},  // a row per memory, three distinct scores
    };
    ScanWorkers workers;
    std::mt19937 rng(11);
    for (const auto& c : cases) {
        const auto set = random_rows(rng, c.rows, c.memories, c.pool, c.scattered);
        SkipRow skip = [&](const VectorRow& row) {
            if (c.skip == 1) return row.part != VectorPart::Text;
            if (c.skip == 2)
                return row.chunk_class == ChunkClass::Title || row.chunk_class == ChunkClass::Ocr;
            return false;
        };
        std::vector<float> query(kVectorWidth);
        std::normal_distribution<float> normal;
        for (auto& v : query) v = normal(rng);
        const auto q = quantise_vector(query);
        const auto expected = plain_candidates(plain_scores(set, q, skip), c.memories, c.count);
        EXPECT_EQ(best_memories(workers, set.view(), q, skip, c.count), expected)
            << c.rows << " rows, " << c.memories << " memories";
        EXPECT_EQ(
            best_memories_from_rows(best_rows_for_query(workers, set.view(), q, skip), c.count),
            expected);
    }
}

TEST(BestMemories, ANaNScoreKeepsItsPlaceAsThePlainScanKeepsIt) {
    // A row whose scale is infinite scores NaN against a zero sum: as its memory's first row it
    // holds the memory's place; later it never displaces a kept score.
    ScanWorkers workers;
    std::mt19937 rng(5);
    // Fewer memories than candidates: every memory is kept, the NaN one with its first row.
    auto set = random_rows(rng, 50'000, 80, 100, true);
    std::fill(set.values.begin(), set.values.begin() + kVectorWidth, int8_t{0});
    set.scales[0] = std::numeric_limits<float>::infinity();
    std::vector<float> query(kVectorWidth, 0.1f);
    const auto q = quantise_vector(query);
    SkipRow none = [](const VectorRow&) { return false; };
    auto bits = [](const std::vector<Candidate>& list) {
        std::vector<std::tuple<uint32_t, uint32_t, uint32_t>> out;
        for (const auto& c : list)
            out.emplace_back(c.memory, c.row, std::bit_cast<uint32_t>(c.score));
        return out;
    };
    const auto got = best_memories(workers, set.view(), q, none, 100);
    EXPECT_EQ(bits(got), bits(plain_candidates(plain_scores(set, q, none), set.memories, 100)));
    const auto nan_memory = set.rows[0].memory_index;
    ASSERT_LT(nan_memory, got.size());
    EXPECT_EQ(got[nan_memory].row, 0u);
    EXPECT_TRUE(std::isnan(got[nan_memory].score));
}

TEST(ScanWorkers, RunsEveryPartAndRaisesTheFirstFailure) {
    ScanWorkers workers;
    for (std::size_t parts : {1u, 8u, 3u, 8u}) {
        std::vector<int> ran(parts, 0);
        workers.run(parts, [&](std::size_t p) { ran[p] += 1; });
        EXPECT_EQ(ran, std::vector<int>(parts, 1));
    }
    EXPECT_EQ(workers.started(), 7u);
    try {
        workers.run(5, [](std::size_t p) {
            if (p >= 2) throw std::runtime_error("part " + std::to_string(p));
        });
        FAIL() << "no failure raised";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "part 2");
    }
    // Still usable after a failure.
    int sum = 0;
    std::mutex m;
    workers.run(4, [&](std::size_t p) {
        std::lock_guard l(m);
        sum += int(p);
    });
    EXPECT_EQ(sum, 6);
}

}  // namespace
}  // namespace fennu::core::vector_scan
