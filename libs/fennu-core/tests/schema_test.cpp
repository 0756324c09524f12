/*
 * Checks the rules that the database itself keeps, through plain SQL on a freshly opened library:
 * constraints, cascades, removal records and the two text indexes. The fixture stores memory 'm1'
 * with chunk 10 before each test, and the tests build on those two rows. A rule is tested either
 * by whether a statement is accepted or by counting what is left after a delete or update. No
 * import or search code takes part, so a failure here points at the schema or its triggers.
 */
#include <gtest/gtest.h>

#include "fennu/core/library.hpp"
#include "test_support.hpp"

namespace fennu::core {
namespace {

class Schema : public ::testing::Test {
  protected:
    // The order of these three members matters: the library is opened from t, and c refers to the
    // connection inside lib. They are destroyed in reverse, so the library closes before its files
    // go.
    testing::TestLibrary t;
    Library lib = t.open();
    db::Connection& c = lib.conn();

    // True when the whole batch ran; a broken constraint shows up as false.
    bool exec(const std::string& sql) { return c.execute_batch(sql).has_value(); }
    // SQL comparisons also come back as integers, so a query can answer 1 for true and be checked
    // like a count.
    int64_t count(const std::string& sql) { return *c.query_int64(sql); }

    // Chunk 10 takes ordinal 0 of 'm1', so tests that add body chunks need another ordinal. Its
    // accented text serves the index tests.
    void SetUp() override {
        ASSERT_TRUE(
            exec("INSERT INTO memories (id, source_type, content_hash, created_at, captured_at, "
                 "updated_at) "
                 "VALUES ('m1', 'document', 'h', 1, 1, 1);"
                 "INSERT INTO chunks (id, memory_id, kind, ordinal, text) VALUES (10, 'm1', "
                 "'body', 0, 'un café noir');"));
    }
};

// A text vector needs a chunk and an image vector must have none. The blob has to fit dim at four
// bytes per dimension: x'00000000' passes for dim 1 and fails for dim 2.
TEST_F(Schema, VectorChecks) {
    struct Case {
        const char* sql;
        bool ok;
    };
    // The order counts, because accepted rows stay for the next cases. The fifth statement repeats
    // the fourth and is refused only because the fourth is stored. The same holds for the two
    // frames with a NULL start_ms: SQLite's plain unique indexes treat NULLs as distinct, so the
    // schema must handle them specially. A frame at 40 or under another model is a new row.
    const Case cases[] = {
        {"INSERT INTO embeddings (memory_id, part, chunk_id, model, dim, vector) VALUES ('m1', "
         "'text', NULL, 'm', 1, x'00000000')",
         false},
        {"INSERT INTO embeddings (memory_id, part, chunk_id, model, dim, vector) VALUES ('m1', "
         "'image', 10, 'm', 1, x'00000000')",
         false},
        {"INSERT INTO embeddings (memory_id, part, chunk_id, model, dim, vector) VALUES ('m1', "
         "'image', NULL, 'm', 2, x'00000000')",
         false},
        {"INSERT INTO embeddings (memory_id, part, chunk_id, model, dim, vector) VALUES ('m1', "
         "'text', 10, 'm', 1, x'00000000')",
         true},
        {"INSERT INTO embeddings (memory_id, part, chunk_id, model, dim, vector) VALUES ('m1', "
         "'text', 10, 'm', 1, x'00000000')",
         false},
        {"INSERT INTO embeddings (memory_id, part, model, dim, vector, start_ms) VALUES ('m1', "
         "'frame', 'm', 1, x'00000000', NULL)",
         true},
        {"INSERT INTO embeddings (memory_id, part, model, dim, vector, start_ms) VALUES ('m1', "
         "'frame', 'm', 1, x'00000000', NULL)",
         false},
        {"INSERT INTO embeddings (memory_id, part, model, dim, vector, start_ms) VALUES ('m1', "
         "'frame', 'm', 1, x'00000000', 40)",
         true},
        {"INSERT INTO embeddings (memory_id, part, model, dim, vector, start_ms) VALUES ('m1', "
         "'frame', 'other', 1, x'00000000', 40)",
         true},
    };
    for (const auto& k : cases) EXPECT_EQ(exec(k.sql), k.ok) << k.sql;
}

// One chunk holds vectors of two models. Deleting it must take both along and leave a record of
// each.
TEST_F(Schema, DeletingAChunkRecordsItsVectorRemovals) {
    ASSERT_TRUE(
        exec("INSERT INTO embeddings (id, memory_id, part, chunk_id, model, dim, vector) VALUES "
             "(7, 'm1', 'text', 10, 'a', 1, x'00000000');"
             "INSERT INTO embeddings (id, memory_id, part, chunk_id, model, dim, vector) VALUES "
             "(8, 'm1', 'text', 10, 'b', 1, x'00000000');"
             "DELETE FROM chunks WHERE id = 10;"));
    EXPECT_EQ(count("SELECT count(*) FROM embeddings"), 0);
    // Counts removed vectors, not deleted chunks: one chunk went, two vectors did.
    EXPECT_EQ(count("SELECT count FROM vector_removals WHERE id = 1"), 2);
    // The inner query sorts the ids before they are joined; the comparison itself then yields 1.
    EXPECT_EQ(
        count("SELECT group_concat(id) = '7,8' FROM (SELECT id FROM removed_vectors ORDER BY id)"),
        1);
}

// Turn 0 cites both memories and turn 1 only 'm2'. Forgetting 'm1' empties the whole of turn 0's
// answer, since text drawn from 'm1' cannot be told apart from the rest.
TEST_F(Schema, ForgettingACitedMemoryWipesTheTurn) {
    ASSERT_TRUE(exec(
        "INSERT INTO memories (id, source_type, content_hash, created_at, captured_at, updated_at) "
        "VALUES ('m2', 'image', 'h2', 1, 1, 1);"
        "INSERT INTO conversations (id, title, created_at, updated_at) VALUES ('c', 'q', 1, 1);"
        "INSERT INTO turns (conversation_id, ordinal, question, search, answer, created_at) VALUES "
        "('c', 0, 'q', 's', 'a [1][2]', 1);"
        "INSERT INTO turns (conversation_id, ordinal, question, answer, created_at) VALUES ('c', "
        "1, 'q2', 'b', 1);"
        "INSERT INTO turn_sources VALUES ('c', 0, 0, 'm1', 'l', 't');"
        "INSERT INTO turn_sources VALUES ('c', 0, 1, 'm2', 'l', 't');"
        "INSERT INTO turn_sources VALUES ('c', 1, 0, 'm2', 'l', 't');"
        "DELETE FROM memories WHERE id = 'm1';"));
    // The turn's row stays, marked as forgotten, so the conversation keeps its numbering.
    EXPECT_EQ(count("SELECT count(*) FROM turns WHERE ordinal = 0 AND answer = '' AND search IS "
                    "NULL AND forgotten = 1"),
              1);
    // The citation of 'm2' goes from this turn too, though 'm2' itself still exists.
    EXPECT_EQ(count("SELECT count(*) FROM turn_sources WHERE ordinal = 0"), 0);
    EXPECT_EQ(
        count("SELECT count(*) FROM turns WHERE ordinal = 1 AND answer = 'b' AND forgotten = 0"),
        1);
    EXPECT_EQ(count("SELECT count(*) FROM turn_sources WHERE ordinal = 1"), 1);
}

// Follows one chunk through insert, update and delete, since the indexes must keep step with each.
TEST_F(Schema, WordAndTrigramIndexesFoldAccents) {
    EXPECT_EQ(count("SELECT count(*) FROM chunks_fts WHERE chunks_fts MATCH 'cafe'"), 1);
    EXPECT_EQ(count("SELECT count(*) FROM chunks_tri WHERE chunks_tri MATCH '\"CAF\"'"), 1);
    ASSERT_TRUE(exec("UPDATE chunks SET text = 'thé vert' WHERE id = 10;"));
    // The old words must leave the index on an update, or searches would find text that is gone.
    EXPECT_EQ(count("SELECT count(*) FROM chunks_fts WHERE chunks_fts MATCH 'cafe'"), 0);
    EXPECT_EQ(count("SELECT count(*) FROM chunks_fts WHERE chunks_fts MATCH 'the'"), 1);
    ASSERT_TRUE(exec("DELETE FROM chunks WHERE id = 10;"));
    // Three characters are the shortest text a trigram index can look up.
    EXPECT_EQ(count("SELECT count(*) FROM chunks_tri WHERE chunks_tri MATCH '\"ver\"'"), 0);
}

// Id 150 lies between next_id 100 and end_id 200, so the trigram index leaves it out for now,
// while 250 is indexed at once. The word index has no such window and finds both.
TEST_F(Schema, ChunksInsideTheBackfillWindowWaitForTheBackfill) {
    ASSERT_TRUE(
        exec("UPDATE partial_index_backfill SET next_id = 100, end_id = 200;"
             "INSERT INTO chunks (id, memory_id, kind, ordinal, text) VALUES (150, 'm1', 'body', "
             "1, 'zebra crossing');"
             "INSERT INTO chunks (id, memory_id, kind, ordinal, text) VALUES (250, 'm1', 'body', "
             "2, 'zebra stripes');"));
    EXPECT_EQ(count("SELECT count(*) FROM chunks_tri WHERE chunks_tri MATCH '\"zebra\"'"), 1);
    EXPECT_EQ(count("SELECT count(*) FROM chunks_fts WHERE chunks_fts MATCH 'zebra'"), 2);
}

TEST_F(Schema, RemovingAMemoryCascadesButKeepsAudit) {
    ASSERT_TRUE(exec(
        "INSERT INTO assets VALUES ('a1', 'm1', 'original', 'a1.rca', x'00', 1);"
        "INSERT INTO jobs (kind, memory_id, created_at, updated_at) VALUES ('embed', 'm1', 1, 1);"
        "INSERT INTO watched_folders (id, bookmark, name, added_at) VALUES ('f', x'00', 'F', 1);"
        "INSERT INTO watched_files (folder_id, path, size, modified, memory_id) VALUES ('f', "
        "'a.txt', 1, 1, 'm1');"
        "INSERT INTO audit_events (at, event, memory_id) VALUES (1, 'memory_forgotten', 'm1');"
        "DELETE FROM memories WHERE id = 'm1';"));
    // Counts are never negative, so a sum of 0 means that each table is empty.
    EXPECT_EQ(count("SELECT count(*) FROM assets") + count("SELECT count(*) FROM jobs") +
                  count("SELECT count(*) FROM chunks"),
              0);
    // The watched file is still on record; only its link to the memory is cleared.
    EXPECT_EQ(count("SELECT count(*) FROM watched_files WHERE memory_id IS NULL"), 1);
    // The audit row keeps the id of a memory that no longer exists.
    EXPECT_EQ(count("SELECT count(*) FROM audit_events WHERE memory_id = 'm1'"), 1);
    // Chunks removed by the cascade must leave the word index as well, not only those deleted
    // directly.
    EXPECT_EQ(count("SELECT count(*) FROM chunks_fts WHERE chunks_fts MATCH 'cafe'"), 0);
}

// The updates need the fixture's 'm1' row: on an empty table they would change nothing and
// succeed. The duplicate ordinal likewise clashes with chunk 10.
TEST_F(Schema, ValueSetsAreChecked) {
    const char* bad[] = {
        "INSERT INTO jobs (kind, created_at, updated_at) VALUES ('index', 1, 1)",
        "INSERT INTO jobs (kind, state, created_at, updated_at) VALUES ('ocr', 'done', 1, 1)",
        "INSERT INTO assets VALUES ('a2', 'm1', 'preview', 'p', x'00', 1)",
        "UPDATE memories SET sensitivity = 'secret'",
        "UPDATE memories SET stored_copy = 2",
        "UPDATE memories SET duration_ms = -1",
        "INSERT INTO chunks (memory_id, kind, ordinal, text, start_ms, end_ms) VALUES ('m1', "
        "'body', 5, 't', 10, 9)",
        "INSERT INTO chunks (memory_id, kind, ordinal, text) VALUES ('m1', 'body', 0, 'duplicate "
        "ordinal')",
        "INSERT INTO chunks (memory_id, kind, ordinal, text) VALUES ('nobody', 'body', 0, 'no "
        "memory')",
    };
    // A refused statement leaves nothing behind, so these cases do not depend on their order.
    for (const char* sql : bad) EXPECT_FALSE(exec(sql)) << sql;
}

}  // namespace
}  // namespace fennu::core
