/*
 * Fills a test library with memory rows and the chunks that refer to them by id, using SQL on the
 * library's own connection.
 */
#include "search_test_support.hpp"

#include <gtest/gtest.h>

namespace fennu::core::testing {

void add_memory(Library& lib, std::string_view id, int64_t captured_at,
                std::optional<std::string> place) {
    // The id doubles as the content hash, and one time fills all three time columns.
    auto stmt = lib.conn().prepare(
        "INSERT INTO memories (id, source_type, content_hash, created_at, captured_at, "
        "updated_at, place) VALUES (?1, 'document', ?1, ?2, ?2, ?2, ?3)");
    ASSERT_TRUE(stmt);
    stmt->bind(1, id).bind(2, captured_at).bind(3, place);
    ASSERT_TRUE(stmt->run());
}

int64_t add_chunk(Library& lib, std::string_view memory_id, std::string_view kind,
                  std::string_view text, std::optional<int64_t> start_ms,
                  std::optional<std::vector<uint8_t>> marks) {
    // The ordinal is the number of chunks this memory already has of this kind, so the first gets
    // 0 and the next 1.
    auto stmt = lib.conn().prepare(
        "INSERT INTO chunks (memory_id, kind, ordinal, text, start_ms, marks) VALUES (?1, ?2, "
        "(SELECT count(*) FROM chunks WHERE memory_id = ?1 AND kind = ?2), ?3, ?4, ?5)");
    EXPECT_TRUE(stmt);
    // ASSERT macros need a void function, so a failed prepare is turned into -1 by hand.
    if (!stmt) return -1;
    stmt->bind(1, memory_id).bind(2, kind).bind(3, text).bind(4, start_ms);
    if (marks) {
        stmt->bind_blob(5, *marks);
    } else {
        stmt->bind_null(5);
    }
    auto r = stmt->run();
    EXPECT_TRUE(r) << (r ? "" : r.error().message);
    return lib.conn().last_insert_rowid();
}

std::vector<uint8_t> marks_blob(const std::vector<std::pair<uint32_t, uint32_t>>& pairs) {
    std::vector<uint8_t> out;
    for (auto [offset, ms] : pairs) {
        for (uint32_t v : {offset, ms}) {
            // Low byte first: 258 becomes 2, 1, 0, 0.
            for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
        }
    }
    return out;
}

}  // namespace fennu::core::testing
