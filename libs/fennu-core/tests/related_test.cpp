/*
 * Checks how memories are ranked by likeness to a seed memory, using hand-made vectors instead of
 * a real model. Each test fills a VectorLibrary with rows on chosen axes, asks
 * related_memories_by_vector for one seed id, then compares the ids and scores that come back.
 * Rows on different plain axes score 0 and equal rows score 1, so the expected order can be worked
 * out by hand. Title rows count neither as seeds nor as candidates.
 */
#include "fennu/core/related.hpp"

#include <gtest/gtest.h>

#include "fennu/core/library.hpp"
#include "meaning_test_support.hpp"

namespace fennu::core {
namespace {

using testing::FakeEmbeddingRuntime;
using testing::kModel;
using testing::random_unit_vector;
using testing::unit_vector;
using testing::VectorLibrary;

// Keeps the result's order, so comparing with a list of ids checks the ranking as well as the
// membership.
std::vector<std::string> ids_of(const std::vector<RelatedMemory>& related) {
    std::vector<std::string> out;
    for (const auto& r : related) out.push_back(r.memory_id);
    return out;
}

// A candidate's score is its highest product over its own rows and the seed's rows. "twin" meets
// the seed's axis 1 and "near" its axis 0, so each expected score is simply that component of the
// candidate's vector. "near" also has an image row on axis 5, which meets no seed and must not
// pull its score down. "far" barely touches axis 0 but is still listed, last.
TEST(RelatedMemories, RanksByTheBestRowAgainstTheNearestSeed) {
    VectorLibrary v;
    FakeEmbeddingRuntime runtime;
    // The seed speaks of two things (axes 0 and 1); its title points elsewhere (axis 7).
    v.add_memory("seed");
    v.add_vector("seed", "text", v.add_chunk("seed", "title", "Title"), unit_vector(7));
    v.add_vector("seed", "text", v.add_chunk("seed", "body", "one"), unit_vector(0));
    v.add_vector("seed", "text", v.add_chunk("seed", "body", "two"), unit_vector(1));
    v.add_text_memory("twin", unit_vector(1, 0, 0.05f));
    v.add_memory("near");
    v.add_vector("near", "image", std::nullopt, unit_vector(5));
    v.add_vector("near", "text", v.add_chunk("near", "body", "x"), unit_vector(0, 2, 0.4f));
    v.add_text_memory("titled", unit_vector(7), "title");  // only a title: never a candidate
    v.add_text_memory("far", unit_vector(9, 0, 0.05f));

    auto related = related_memories_by_vector(v.lib, runtime, "seed");
    ASSERT_TRUE(related.has_value());
    EXPECT_EQ(ids_of(*related), (std::vector<std::string>{"twin", "near", "far"}));
    EXPECT_FLOAT_EQ((*related)[0].score, unit_vector(1, 0, 0.05f)[1]);
    EXPECT_FLOAT_EQ((*related)[1].score, unit_vector(0, 2, 0.4f)[0]);
}

// A seed without a usable row gives an empty list, not an error.
TEST(RelatedMemories, NothingToRelate) {
    VectorLibrary v;
    FakeEmbeddingRuntime runtime;
    v.add_text_memory("only", unit_vector(0));
    v.add_text_memory("title-only", unit_vector(0), "title");
    v.add_memory("other-model");
    v.add_vector("other-model", "image", std::nullopt, unit_vector(0), "other");
    v.add_text_memory("unreadable", unit_vector(0));
    // This call has to come before the damage below: it loads the vectors while the row is still
    // readable.
    ASSERT_TRUE(related_memories_by_vector(v.lib, runtime, "only"));
    // Loaded into the copy, then made unreadable behind its back.
    v.exec(
        "PRAGMA ignore_check_constraints = ON;"
        "UPDATE embeddings SET vector = x'0000' WHERE memory_id = 'unreadable';");
    // "only" sits on the same axis as these seeds and would match them, so an empty list can only
    // come from the seed's side: no such memory, another model's vector, a title alone, or a
    // two-byte vector.
    for (const char* seed : {"missing", "other-model", "title-only", "unreadable"}) {
        auto related = related_memories_by_vector(v.lib, runtime, seed);
        ASSERT_TRUE(related.has_value()) << seed;
        EXPECT_TRUE(related->empty()) << seed;
    }
    // The seed's own rows stay out, so a library of one memory relates nothing.
    VectorLibrary alone;
    alone.add_text_memory("only", unit_vector(0));
    auto related = related_memories_by_vector(alone.lib, runtime, "only");
    ASSERT_TRUE(related.has_value());
    EXPECT_TRUE(related->empty());
}

// Both memories score 1.0 against the seed, so leaving out the seed has to go by its id, not by a
// perfect score.
TEST(RelatedMemories, NeverListsTheSeedEvenWhenAnotherIsIdentical) {
    VectorLibrary v;
    FakeEmbeddingRuntime runtime;
    v.add_text_memory("seed", unit_vector(3));
    v.add_text_memory("copy", unit_vector(3));
    auto related = related_memories_by_vector(v.lib, runtime, "seed");
    ASSERT_TRUE(related.has_value());
    ASSERT_EQ(ids_of(*related), std::vector<std::string>{"copy"});
    EXPECT_FLOAT_EQ((*related)[0].score, 1.0f);
}

TEST(RelatedMemories, TakesPicturesFirstThenTheLowestChunksAsSeeds) {
    // A picture and 40 passages on axes 0..39: the picture and the 15 passages with the lowest
    // chunk ids (axes 0..14) make the 16 seeds.
    VectorLibrary v;
    FakeEmbeddingRuntime runtime;
    v.add_memory("seed");
    std::vector<int64_t> chunks;
    // Chunk i is later given axis i, so a candidate on axis i tells whether passage i was used as
    // a seed.
    for (int i = 0; i < 40; ++i) chunks.push_back(v.add_chunk("seed", "body", std::to_string(i)));
    // Stored in reverse, so embedding ids do not follow chunk ids.
    for (int i = 39; i >= 0; --i) v.add_vector("seed", "text", chunks[i], unit_vector(i));
    // Added last, after all 40 passages, yet it must still get a place among the seeds.
    v.add_vector("seed", "image", std::nullopt, unit_vector(100));
    v.add_text_memory("like-picture", unit_vector(100));
    v.add_text_memory("like-14", unit_vector(14));
    v.add_text_memory("like-15", unit_vector(15));
    auto related = related_memories_by_vector(v.lib, runtime, "seed");
    ASSERT_TRUE(related.has_value());
    ASSERT_EQ(related->size(), 3u);
    // The two perfect scores tie, so their ids are not checked; only the third place is certain.
    EXPECT_FLOAT_EQ((*related)[0].score, 1.0f);
    EXPECT_FLOAT_EQ((*related)[1].score, 1.0f);
    EXPECT_EQ((*related)[2].memory_id, "like-15");
    EXPECT_FLOAT_EQ((*related)[2].score, 0.0f);  // passage 15 is no seed
}

TEST(RelatedMemories, KeepsAtMost200Candidates) {
    VectorLibrary v;
    FakeEmbeddingRuntime runtime;
    // One transaction around the 501 memories spares a commit for each.
    v.exec("BEGIN;");
    v.add_text_memory("seed", unit_vector(0));
    for (int i = 0; i < 500; ++i) v.add_text_memory("m" + std::to_string(i), random_unit_vector(i));
    v.exec("COMMIT;");
    auto related = related_memories_by_vector(v.lib, runtime, "seed");
    ASSERT_TRUE(related.has_value());
    EXPECT_EQ(related->size(), kMaxRelatedCandidates);
    // Starts at 1 to compare each score with the one before; equal neighbours are allowed.
    for (std::size_t i = 1; i < related->size(); ++i)
        EXPECT_GE((*related)[i - 1].score, (*related)[i].score);
}

}  // namespace
}  // namespace fennu::core
