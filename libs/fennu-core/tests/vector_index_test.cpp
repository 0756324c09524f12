/*
 * Checks the in-memory copy of the embedding table that vector search scores against. Float
 * vectors are quantised to signed bytes with one scale each, and dot-product kernels multiply
 * them. VectorIndex::lock hands out the shared copy, and refresh brings it in step with the
 * database: it loads new rows in batches by id, applies logged removals, and rebuilds when the log
 * has gaps or the model changes. The copy also holds recent query vectors, which depend on the
 * current model. The last tests cover reading exact vectors and normalising what an embedding
 * runtime returns.
 */
#include "fennu/core/vector_index.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <random>
#include <stdexcept>

#include "fennu/base/log.hpp"
#include "meaning/vector_dot.hpp"
#include "meaning_test_support.hpp"

namespace fennu::core {

namespace log = base::log;

namespace {

using testing::FakeEmbeddingRuntime;
using testing::kModel;
using testing::random_unit_vector;
using testing::unit_vector;
using testing::VectorLibrary;

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

// Keeps the order of the index, so comparing with a list checks both which rows are loaded and
// where they stand.
std::vector<int64_t> row_ids(const VectorIndex& index) {
    std::vector<int64_t> ids;
    for (const auto& r : index.rows()) ids.push_back(r.embedding_id);
    return ids;
}

// The scale is the largest finite magnitude divided by 127, and each value is divided by it and
// rounded. For 0.5 and -0.25 the scale is 0.5 / 127, which gives 127 and -63.5.
TEST(Quantise, ValuesAndScale) {
    struct Case {
        std::vector<float> in;
        float scale;
        std::vector<int8_t> out;
    };
    // All zeros, only NaN and empty input have no magnitude to scale by, so the scale falls back
    // to 1 and no division by zero can occur. NaN becomes 0 and does not affect the scale of its
    // neighbours.
    const Case cases[] = {
        {{0.5f, -0.25f, 0.0f}, 0.5f / 127.0f, {127, -64, 0}},  // -63.5 rounds away from zero
        {{0.0f, 0.0f}, 1.0f, {0, 0}},
        {{kNaN, 1.0f, -1.0f}, 1.0f / 127.0f, {0, 127, -127}},
        {{kNaN}, 1.0f, {0}},
        {{}, 1.0f, {}},
    };
    for (const auto& c : cases) {
        auto q = quantise_vector(c.in);
        EXPECT_FLOAT_EQ(q.scale, c.scale);
        EXPECT_EQ(q.values, c.out);
    }
}

// The range is symmetric, so -128 must not appear in a stored row. The kernel test below likewise
// draws its row values from -127 upwards.
TEST(Quantise, NeverGivesMinus128) {
    auto q = quantise_vector(random_unit_vector(7));
    for (int8_t v : q.values) EXPECT_GE(v, -127);
}

// The scalar routine is the reference, and each kernel has to match it exactly; integer sums leave
// no room for rounding differences.
TEST(VectorDot, EveryKernelThisProcessorRunsEqualsScalar) {
    // A fixed seed makes a failing round repeatable.
    std::mt19937 rng(42);
    std::uniform_int_distribution<int> row_value(-127, 127);
    std::uniform_int_distribution<int> query_value(-128, 127);
    constexpr std::size_t kRows = 303;  // not a multiple of the kernels' row groups
    std::vector<int8_t> rows(kRows * 256);
    // Round 0 drives the sums to their limit: -127 times -128 is 16256, and 256 of these make
    // 4161536. That fits 32 bits, but a kernel that adds up more than two such products in 16 bits
    // would overflow.
    for (int round = 0; round < 20; ++round) {
        for (auto& v : rows) v = static_cast<int8_t>(row_value(rng));
        // Extremes too: every row and query value at the limits.
        if (round == 0) std::fill(rows.begin(), rows.end(), int8_t{-127});
        // Round 1 uses a query shorter than the 256 values of a row, so prepare must cope with the
        // missing tail.
        std::vector<int8_t> query(round == 1 ? 100 : 256);
        for (auto& v : query) v = static_cast<int8_t>(round == 0 ? -128 : query_value(rng));
        auto prepared = vector_dot::prepare(query);
        std::vector<int32_t> scalar(kRows), simd(kRows);
        vector_dot::dot_rows_scalar(prepared, rows.data(), kRows, scalar.data());
        // Only the kernels that this processor supports are listed, so which ones are covered
        // depends on the machine.
        for (auto kernel : vector_dot::available_kernels()) {
            vector_dot::dot_rows_with(kernel, prepared, rows.data(), kRows, simd.data());
            ASSERT_EQ(scalar, simd) << "round " << round << ", kernel " << int(kernel);
        }
    }
}

TEST(VectorIndex, EmptyTableLoadsNothing) {
    VectorLibrary v;
    auto g = VectorIndex::lock(v.lib);
    // The result carries a flag that tells whether more rows wait beyond the limit, separate from
    // whether the refresh succeeded. That is why has_value is checked before the flag.
    auto more = g->refresh(v.lib.conn(), kModel, kSearchRefreshLimit);
    ASSERT_TRUE(more.has_value());
    EXPECT_FALSE(*more);
    EXPECT_TRUE(g->rows().empty());
    // The model is noted even when there was nothing to load.
    EXPECT_EQ(g->model_key(), kModel);
    EXPECT_EQ(g->loaded_through(), 0);
}

TEST(VectorIndex, LoadsInBatchesAndScoresLikeTheFormula) {
    VectorLibrary v;
    std::vector<int64_t> ids;
    for (int i = 0; i < 12; ++i)
        ids.push_back(v.add_text_memory("m" + std::to_string(i), random_unit_vector(i)));
    auto g = VectorIndex::lock(v.lib);
    // Twelve rows with a limit of 10: the first call loads ten and reports more, the second loads
    // the remaining two and reports none.
    auto first = g->refresh(v.lib.conn(), kModel, 10);
    ASSERT_TRUE(first.has_value());
    EXPECT_TRUE(*first);
    EXPECT_EQ(g->rows().size(), 10u);
    // The tenth id marks how far loading got, and the next refresh goes on after it.
    EXPECT_EQ(g->loaded_through(), ids[9]);
    auto second = g->refresh(v.lib.conn(), kModel, 10);
    ASSERT_TRUE(second.has_value());
    EXPECT_FALSE(*second);
    EXPECT_EQ(row_ids(*g), ids);
    EXPECT_EQ(g->loaded_through(), ids.back());
    EXPECT_EQ(g->memory_ids().size(), 12u);

    // Row 3 was stored from the same seed, so quantising that vector again gives the values and
    // scale the index should hold.
    auto stored = quantise_vector(random_unit_vector(3));
    auto query = quantise_vector(random_unit_vector(100));
    int32_t sum = 0;
    for (int i = 0; i < 256; ++i) sum += int32_t(query.values[i]) * stored.values[i];
    // Compared exactly, so the order of the multiplications matters: grouping the scales
    // differently could round to another float.
    EXPECT_EQ(int8_dot_scaled(*g, query, 3), (query.scale * float(sum)) * stored.scale);
    EXPECT_EQ(g->scales()[3], stored.scale);
}

TEST(VectorIndex, ClassifiesRowsByTheirPassage) {
    VectorLibrary v;
    v.add_memory("m", "Oslo");
    struct Case {
        std::string kind, text;
        ChunkClass expected;
    };
    // A meta passage counts as Place only when its text is the "Oslo" given to the memory. Other
    // meta text is Other, and so is the same word in a body passage.
    const Case cases[] = {
        {"ocr", "read", ChunkClass::Ocr},    {"transcript", "said", ChunkClass::Transcript},
        {"sound", "dog", ChunkClass::Sound}, {"title", "t", ChunkClass::Title},
        {"meta", "Oslo", ChunkClass::Place}, {"meta", "Taken with a camera", ChunkClass::Other},
        {"body", "Oslo", ChunkClass::Other}, {"note", "n", ChunkClass::Other},
    };
    // Rows load in the order of their ids, which lets the checks below match row i with case i.
    for (const auto& c : cases)
        v.add_vector("m", "text", v.add_chunk("m", c.kind, c.text), unit_vector(0));
    v.add_vector("m", "image", std::nullopt, unit_vector(1));
    v.add_vector("m", "frame", std::nullopt, unit_vector(2), kModel, 1500);
    auto g = VectorIndex::lock(v.lib);
    ASSERT_TRUE(g->refresh(v.lib.conn(), kModel, kSearchRefreshLimit));
    // The two extra rows are the image and the frame, which have no passage. The size is asserted
    // because the code below indexes up to the last row.
    ASSERT_EQ(g->rows().size(), std::size(cases) + 2);
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        EXPECT_EQ(g->rows()[i].chunk_class, cases[i].expected) << cases[i].kind;
        EXPECT_EQ(g->rows()[i].part, VectorPart::Text);
        EXPECT_TRUE(g->rows()[i].chunk_id.has_value());
    }
    const auto& image = g->rows()[std::size(cases)];
    const auto& frame = g->rows()[std::size(cases) + 1];
    EXPECT_EQ(image.part, VectorPart::Image);
    EXPECT_EQ(image.chunk_class, ChunkClass::NoChunk);
    EXPECT_EQ(frame.part, VectorPart::Frame);
    EXPECT_EQ(frame.start_ms, 1500);
}

TEST(VectorIndex, SkipsMalformedRowsWithAWarningAndMovesPast) {
    VectorLibrary v;
    auto sink = std::make_shared<log::MemorySink>();
    // Held in an optional so that the capture can end right after the refresh, before the checks
    // run.
    std::optional<log::SinkScope> captured(std::in_place, sink);
    v.add_memory("m");
    const int64_t good1 = v.add_vector("m", "image", std::nullopt, unit_vector(0));
    // SQLite would otherwise reject the two bad rows. The checks are switched back on before the
    // last good row goes in.
    v.exec("PRAGMA ignore_check_constraints = ON;");
    auto short_blob = testing::vector_blob(unit_vector(1));
    // A full vector takes 256 times 4, or 1024 bytes; 1020 is one float short even though dim
    // still says 256.
    short_blob.resize(1020);
    auto stmt = v.lib.conn().prepare(
        "INSERT INTO embeddings (memory_id, part, model, dim, vector, start_ms) "
        "VALUES ('m', ?1, ?2, 256, ?3, 0)");
    ASSERT_TRUE(stmt->bind(1, "frame").bind(2, kModel).bind_blob(3, short_blob).run());
    const int64_t bad_length = v.lib.conn().last_insert_rowid();
    // The statement has to be reset before new values can be bound for the second bad row.
    stmt->reset();
    auto full_blob = testing::vector_blob(unit_vector(2));
    // This row has a proper vector, and its part is the only thing wrong with it.
    ASSERT_TRUE(stmt->bind(1, "sketch").bind(2, kModel).bind_blob(3, full_blob).run());
    v.exec("PRAGMA ignore_check_constraints = OFF;");
    const int64_t good2 = v.add_vector("m", "image", std::nullopt, unit_vector(3), kModel, 5);

    auto g = VectorIndex::lock(v.lib);
    auto more = g->refresh(v.lib.conn(), kModel, kSearchRefreshLimit);
    captured.reset();
    ASSERT_TRUE(more.has_value());
    EXPECT_EQ(row_ids(*g), (std::vector<int64_t>{good1, good2}));
    // Loading has to move past the bad rows, or each refresh would read them and warn again.
    EXPECT_EQ(g->loaded_through(), good2);
    // Confirms that the short row lies below the last good id, so it was passed over rather than
    // not reached.
    EXPECT_GT(good2, bad_length);
    int warnings = 0;
    for (const auto& line : sink->lines())
        if (line.message == "skipping malformed embedding row" &&
            line.target == "fennu_core::vectors" && line.level == log::Level::Warn)
            ++warnings;
    EXPECT_EQ(warnings, 2);
}

TEST(VectorIndex, AppliesRemovalsWithoutRebuilding) {
    VectorLibrary v;
    v.add_text_memory("a", unit_vector(0));
    v.add_memory("gone");
    // The doomed memory owns rows 1 to 3, between "a" at 0 and "b" at 4, so removing it forces "b"
    // to move down to 1.
    v.add_vector("gone", "image", std::nullopt, unit_vector(1));
    v.add_vector("gone", "text", v.add_chunk("gone", "body", "x"), unit_vector(2));
    v.add_vector("gone", "text", v.add_chunk("gone", "body", "y"), unit_vector(3));
    const int64_t b = v.add_text_memory("b", unit_vector(4));
    auto g = VectorIndex::lock(v.lib);
    ASSERT_TRUE(g->refresh(v.lib.conn(), kModel, kSearchRefreshLimit));
    const int64_t a = g->rows()[0].embedding_id;
    const float b_scale = g->scales()[4];
    // Copied out, because the removal shifts the values inside the index.
    const std::vector<int8_t> b_values(g->row_values(4).begin(), g->row_values(4).end());

    v.exec("DELETE FROM memories WHERE id = 'gone';");
    // One deleted memory counts as three removals, since the count goes by vector.
    EXPECT_EQ(*v.lib.conn().query_int64("SELECT count FROM vector_removals"), 3);
    ASSERT_TRUE(g->refresh(v.lib.conn(), kModel, kSearchRefreshLimit));
    EXPECT_EQ(row_ids(*g), (std::vector<int64_t>{a, b}));
    // Scales, values and rows are separate arrays that must be compacted alike; a mismatch would
    // score "b" with the numbers of another row.
    EXPECT_EQ(g->scales()[1], b_scale);
    EXPECT_EQ(std::vector<int8_t>(g->row_values(1).begin(), g->row_values(1).end()), b_values);
    EXPECT_EQ(g->values().size(), 2u * 256);
    // No rebuild: the memory keeps its index until the next one.
    EXPECT_EQ(g->memory_ids().size(), 3u);
    EXPECT_EQ(g->removals_seen(), 3);
    EXPECT_EQ(g->removed_seq_applied(), 3);

    // The applied records can go; the copy does not rebuild on the next refresh.
    ASSERT_TRUE(g->prune_removal_log(v.lib.conn()));
    EXPECT_EQ(*v.lib.conn().query_int64("SELECT count(*) FROM removed_vectors"), 0);
    EXPECT_EQ(g->removed_seq_pruned(), 3);
    ASSERT_TRUE(g->refresh(v.lib.conn(), kModel, kSearchRefreshLimit));
    // Still three memories: a rebuild would have left only "a" and "b".
    EXPECT_EQ(g->memory_ids().size(), 3u);
}

TEST(VectorIndex, RebuildsWhenTheRemovalLogWasCut) {
    VectorLibrary v;
    v.add_text_memory("a", unit_vector(0));
    v.add_text_memory("b", unit_vector(1));
    const int64_t c = v.add_text_memory("c", unit_vector(2));
    auto g = VectorIndex::lock(v.lib);
    ASSERT_TRUE(g->refresh(v.lib.conn(), kModel, kSearchRefreshLimit));
    // The log is emptied before the index has seen the removals. The count says that two vectors
    // went but no record names them, so only a fresh load can be right.
    v.exec("DELETE FROM memories WHERE id IN ('a', 'b'); DELETE FROM removed_vectors;");
    ASSERT_TRUE(g->refresh(v.lib.conn(), kModel, kSearchRefreshLimit));
    EXPECT_EQ(row_ids(*g), std::vector<int64_t>{c});
    // The dropped names are the sign of a rebuild; applying removals would have kept all three.
    EXPECT_EQ(g->memory_ids(), std::vector<std::string>{"c"});
    EXPECT_EQ(g->removals_seen(), 2);
    // After a rebuild the removals count as applied, so the next refresh does not start over
    // again.
    EXPECT_EQ(g->removed_seq_applied(), 2);
}

TEST(VectorIndex, ReloadsARowThatReusedARemovedId) {
    VectorLibrary v;
    v.add_text_memory("a", unit_vector(0));
    v.add_text_memory("b", unit_vector(1));
    v.add_memory("top");
    // The vector with the highest id is used because SQLite, without AUTOINCREMENT, gives a new
    // row the highest id plus one, and so reuses this one after its deletion.
    const int64_t top = v.add_vector("top", "image", std::nullopt, unit_vector(2));
    auto g = VectorIndex::lock(v.lib);
    ASSERT_TRUE(g->refresh(v.lib.conn(), kModel, kSearchRefreshLimit));
    v.exec("DELETE FROM embeddings WHERE memory_id = 'top';");
    const int64_t again = v.add_vector("top", "image", std::nullopt, unit_vector(3));
    ASSERT_EQ(again, top);  // the plain integer key hands the id out again
    // The new row's id is not above what was already loaded, so looking only for higher ids would
    // miss it and lose the vector.
    ASSERT_TRUE(g->refresh(v.lib.conn(), kModel, kSearchRefreshLimit));
    ASSERT_EQ(g->rows().size(), 3u);
    EXPECT_EQ(g->rows()[2].embedding_id, top);
    // unit_vector(3) has its one at position 3, which quantises to 127; the old vector had it at
    // position 2.
    EXPECT_EQ(g->row_values(2)[3], 127);
    EXPECT_EQ(g->memory_ids().size(), 3u);  // applied, not rebuilt
}

TEST(VectorIndex, AFailedRefreshDoesNotLoadRowsTwice) {
    VectorLibrary v;
    const int64_t a = v.add_text_memory("a", unit_vector(0));
    const int64_t b = v.add_text_memory("b", unit_vector(1));
    v.add_memory("c");
    // The chunk id inserted below points at no passage, which foreign keys would refuse.
    v.exec("PRAGMA foreign_keys = OFF;");
    auto blob = testing::vector_blob(unit_vector(2));
    // SQLite keeps text that is not a number as text even in an integer column, so the failure
    // comes when the row is read.
    auto stmt = v.lib.conn().prepare(
        "INSERT INTO embeddings (memory_id, part, chunk_id, model, dim, vector) "
        "VALUES ('c', 'text', 'not a number', ?1, 256, ?2)");
    ASSERT_TRUE(stmt->bind(1, kModel).bind_blob(2, blob).run());
    const int64_t bad = v.lib.conn().last_insert_rowid();

    auto g = VectorIndex::lock(v.lib);
    auto failed = g->refresh(v.lib.conn(), kModel, kSearchRefreshLimit);
    // Unlike a malformed vector, which is skipped, a column that cannot be read fails the whole
    // refresh.
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error().kind(), LibraryError::Kind::Database);

    v.exec("DELETE FROM embeddings WHERE id = " + std::to_string(bad) + ";");
    ASSERT_TRUE(g->refresh(v.lib.conn(), kModel, kSearchRefreshLimit));
    // The good rows come before the bad one, so the failed call may already have reached them.
    // Each must still appear once.
    EXPECT_EQ(row_ids(*g), (std::vector<int64_t>{a, b}));
}

TEST(VectorIndex, KeepsOnlyTheCurrentModelsVectors) {
    VectorLibrary v;
    v.add_memory("m");
    const int64_t mine = v.add_vector("m", "image", std::nullopt, unit_vector(0));
    const int64_t theirs = v.add_vector("m", "image", std::nullopt, unit_vector(1), "other-model");
    auto g = VectorIndex::lock(v.lib);
    ASSERT_TRUE(g->refresh(v.lib.conn(), kModel, kSearchRefreshLimit));
    // Remembered under the first model to show below that a change of model drops the recent
    // queries along with the rows.
    g->remember(kModel, "cats", {1.0f});
    EXPECT_EQ(row_ids(*g), std::vector<int64_t>{mine});

    ASSERT_TRUE(g->refresh(v.lib.conn(), "other-model", kSearchRefreshLimit));
    EXPECT_EQ(row_ids(*g), std::vector<int64_t>{theirs});
    EXPECT_EQ(g->model_key(), "other-model");
    EXPECT_TRUE(g->recent_queries().empty());
}

TEST(VectorIndex, RecentQueryRing) {
    VectorLibrary v;
    auto g = VectorIndex::lock(v.lib);
    ASSERT_TRUE(g->refresh(v.lib.conn(), kModel, kSearchRefreshLimit));
    g->remember(kModel, "first", {1.0f});
    g->remember(kModel, "second", {2.0f});
    // Remembering a text again replaces its vector and moves it to the back, leaving "second" as
    // the oldest.
    g->remember(kModel, "first", {3.0f});
    ASSERT_EQ(g->recent_queries().size(), 2u);
    EXPECT_EQ(g->recent_queries().back().text, "first");
    EXPECT_EQ(g->recent_vector(kModel, "first"), std::vector<float>{3.0f});
    EXPECT_EQ(g->recent_vector("other-model", "first"), std::nullopt);
    // The lookup compares the text exactly, including case.
    EXPECT_EQ(g->recent_vector(kModel, "First"), std::nullopt);
    // A vector from a model other than the current one is ignored, so the size stays at 2.
    g->remember("other-model", "third", {4.0f});
    EXPECT_EQ(g->recent_queries().size(), 2u);

    // Two entries plus 31 new ones make 33, one more than the ring holds, so just the oldest,
    // "second", is dropped.
    for (int i = 0; i < 31; ++i) g->remember(kModel, "q" + std::to_string(i), {float(i)});
    ASSERT_EQ(g->recent_queries().size(), kRecentQueryLimit);
    EXPECT_EQ(g->recent_queries().front().text, "first");
    EXPECT_EQ(g->recent_vector(kModel, "second"), std::nullopt);

    // Kept across a rebuild for the same model.
    v.add_text_memory("a", unit_vector(0));
    // Emptying the log after a deletion forces the rebuild, as in the test for a cut log.
    v.exec("DELETE FROM embeddings; DELETE FROM removed_vectors;");
    ASSERT_TRUE(g->refresh(v.lib.conn(), kModel, kSearchRefreshLimit));
    EXPECT_EQ(g->recent_queries().size(), kRecentQueryLimit);
}

TEST(VectorIndex, RememberQueryVectorRefreshesFirst) {
    VectorLibrary v;
    v.add_text_memory("a", unit_vector(0));
    // No refresh has run yet, so the index has no model, and remember would ignore the vector. The
    // function therefore has to refresh first, which also loads the row checked below.
    ASSERT_TRUE(remember_query_vector(v.lib, kModel, "cats", unit_vector(5)));
    auto g = VectorIndex::lock(v.lib);
    EXPECT_EQ(g->rows().size(), 1u);
    EXPECT_EQ(g->recent_vector(kModel, "cats"), unit_vector(5));
}

TEST(VectorIndex, ACopyLeftByAFailedHolderIsDiscarded) {
    VectorLibrary v;
    v.add_text_memory("a", unit_vector(0));
    try {
        auto g = VectorIndex::lock(v.lib);
        ASSERT_TRUE(g->refresh(v.lib.conn(), kModel, kSearchRefreshLimit));
        // The exception destroys the guard during unwinding, and that marks the copy as poisoned,
        // since its holder may have left it half changed.
        throw std::runtime_error("failed halfway");
    } catch (const std::runtime_error&) {
    }
    EXPECT_TRUE(v.lib.vectors().is_poisoned());
    v.add_text_memory("b", unit_vector(1));
    {
        // Taking the lock again throws the suspect copy away, so it starts with no rows and no
        // model.
        auto g = VectorIndex::lock(v.lib);
        EXPECT_TRUE(g->rows().empty());
        EXPECT_EQ(g->model_key(), "");
        // A limit of 1 leaves the second row for later, so the final refresh can show that it
        // continues from here.
        EXPECT_EQ(g->refresh(v.lib.conn(), kModel, 1), true);
        EXPECT_EQ(g->rows().size(), 1u);
    }
    // The new copy is kept: later refreshes go on from it rather than starting over.
    EXPECT_FALSE(v.lib.vectors().is_poisoned());
    // The guard above was released normally at the end of its block, so this lock finds the copy
    // intact.
    auto g = VectorIndex::lock(v.lib);
    EXPECT_EQ(g->refresh(v.lib.conn(), kModel, 1), false);
    EXPECT_EQ(g->rows().size(), 2u);
}

TEST(VectorIndex, LoadsExactVectorsItCanRead) {
    VectorLibrary v;
    v.add_memory("m");
    const int64_t id = v.add_vector("m", "image", std::nullopt, unit_vector(0, 1, 0.5f));
    // An id without a row is left out and a repeated id gives one entry, so the result can be
    // smaller than the request.
    const int64_t ids[] = {id, 999, id};
    auto exact = load_exact_vectors(v.lib.conn(), ids);
    ASSERT_TRUE(exact.has_value());
    ASSERT_EQ(exact->size(), 1u);
    const auto expected = unit_vector(0, 1, 0.5f);
    // Equality holds because these floats come straight from the database and not from the rounded
    // bytes of the index.
    EXPECT_TRUE(std::equal(expected.begin(), expected.end(), exact->at(id).begin()));
}

TEST(NormalizeEmbedding, CutsScalesAndRefuses) {
    FakeEmbeddingRuntime runtime;
    runtime.dims = 768;
    std::vector<float> values(768, 0.0f);
    values[0] = 3.0f;
    values[1] = 4.0f;
    // Cutting comes before scaling: the first 256 values have length 5, which gives 0.6 and 0.8.
    // Had this value counted, both would be far smaller.
    values[500] = 100.0f;  // past the first 256: dropped
    auto unit = normalize_embedding(runtime, values);
    ASSERT_TRUE(unit.has_value());
    ASSERT_EQ(unit->size(), 256u);
    EXPECT_FLOAT_EQ((*unit)[0], 0.6f);
    EXPECT_FLOAT_EQ((*unit)[1], 0.8f);

    struct Case {
        uint32_t dims;
        std::vector<float> values;
        std::string message;
    };
    std::vector<float> with_nan(768, 1.0f);
    with_nan[10] = kNaN;
    std::vector<float> with_inf(256, 1.0f);
    // The last of the 256 values that are kept, so the check must cover the whole range.
    with_inf[255] = std::numeric_limits<float>::infinity();
    const std::string prefix = "the embedding runtime returned an invalid vector: ";
    // The count is compared with the runtime's own dimension first. The 128 values in the last
    // case pass that check but are too few for a 256-value vector, and are refused with the same
    // message as unusable values.
    const Case cases[] = {
        {768, std::vector<float>(512, 1.0f), "expected 768 values, got 512"},
        {768, std::vector<float>(768, 0.0f), "zero, NaN or infinite values"},
        {768, with_nan, "zero, NaN or infinite values"},
        {256, with_inf, "zero, NaN or infinite values"},
        {128, std::vector<float>(128, 1.0f), "zero, NaN or infinite values"},
    };
    for (const auto& c : cases) {
        runtime.dims = c.dims;
        auto r = normalize_embedding(runtime, c.values);
        ASSERT_FALSE(r.has_value()) << c.message;
        // Asserted because the next line follows the pointer, which is null for errors of another
        // kind.
        ASSERT_NE(r.error().embedding(), nullptr);
        EXPECT_EQ(r.error().embedding()->kind, EmbeddingError::Kind::InvalidOutput);
        EXPECT_EQ(r.error().message(), prefix + c.message);
    }
}

}  // namespace
}  // namespace fennu::core
