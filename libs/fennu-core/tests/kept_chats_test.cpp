/*
 * Checks that conversations are stored, extended, listed and deleted correctly, and that a turn
 * loses its content once a memory it read is gone. Turns and their sources live in tables of their
 * own, so tests read back through load_conversation and also count rows directly. Creating a
 * conversation yields an optional id inside a result, which is why tests check both layers before
 * using **id.
 */
#include "fennu/core/kept_chats.hpp"

#include <gtest/gtest.h>

#include "fennu/base/uuid.hpp"
#include "fennu/core/settings.hpp"
#include "search_test_support.hpp"
#include "test_support.hpp"

namespace fennu::core {

using base::FixedClock;
using base::is_uuid;

namespace {

using testing::add_memory;

class KeptChats : public ::testing::Test {
  protected:
    testing::TestLibrary tl;
    Library lib = tl.open();
    FixedClock clock{1'000};

    // Returns -1 when the query fails, a value no row count can equal, so the caller's comparison
    // fails too.
    int64_t count(const char* sql) {
        auto n = lib.conn().query_int64(sql);
        EXPECT_TRUE(n);
        return n.value_or(-1);
    }

    // Derives answer and search text from the question, so tests can predict them: "q1" gives
    // "answer to q1 [1]" and "search for q1". The remaining fields keep their defaults unless a
    // test changes them.
    static StoredTurn turn(std::string question, std::vector<Passage> sources = {}) {
        StoredTurn t;
        t.question = std::move(question);
        // Reads t.question rather than the parameter, which has just been moved from.
        t.answer = "answer to " + t.question + " [1]";
        t.search = "search for " + t.question;
        t.sources = std::move(sources);
        return t;
    }
};

// The comparison is exact: an unset value, another case, "1" or a trailing space all leave keeping
// off, so chats are not stored by accident of spelling.
TEST_F(KeptChats, KeepingIsOnOnlyForExactlyOn) {
    EXPECT_EQ(keep_chats_enabled(lib), false);
    for (const char* value : {"ON", "1", "on ", "off"}) {
        ASSERT_TRUE(set_setting(lib, "chats.keep", value));
        EXPECT_EQ(keep_chats_enabled(lib), false) << value;
    }
    ASSERT_TRUE(set_setting(lib, "chats.keep", "on"));
    EXPECT_EQ(keep_chats_enabled(lib), true);
}

TEST_F(KeptChats, CreateAppendAndLoadKeepOrdinalsAndSources) {
    // The memories must exist before the turns are written, because a turn with a missing source
    // is stored without its content.
    add_memory(lib, "m1", 10);
    add_memory(lib, "m2", 20);
    auto id = create_conversation(
        lib, "Where is the lease?", ChatScope{"lease*", true},
        turn("Where is the lease?", {{"m1", "L1", "t1"}, {"m2", "L2", "t2"}}), clock);
    ASSERT_TRUE(id && *id);
    EXPECT_TRUE(is_uuid(**id));
    // Moving the clock lets the list check below prove that appending a turn updates the
    // conversation's time.
    clock.set(2'000);
    // Quotes m2 again with a different text. Sources belong to their turn, so "t2b" must not
    // replace the "t2" of the first turn.
    StoredTurn second = turn("and the deposit?", {{"m2", "L2", "t2b"}});
    second.search.reset();
    second.cut_short = true;
    second.older_left_out = true;
    EXPECT_EQ(append_conversation_turn(lib, **id, second, clock), true);

    // Ordinals start at 0, so two turns give a maximum of 1.
    EXPECT_EQ(count("SELECT MAX(ordinal) FROM turns"), 1);
    auto chat = load_conversation(lib, **id);
    ASSERT_TRUE(chat && *chat);
    EXPECT_EQ((*chat)->title, "Where is the lease?");
    EXPECT_EQ((*chat)->scope, "lease*");
    EXPECT_TRUE((*chat)->match_case);
    ASSERT_EQ((*chat)->turns.size(), 2u);
    const StoredTurn& first = (*chat)->turns[0];
    EXPECT_EQ(first.answer, "answer to Where is the lease? [1]");
    EXPECT_EQ(first.search, "search for Where is the lease?");
    // Sources come back in the order they were given, which keeps numbered references such as [1]
    // in an answer pointing at the right passage.
    EXPECT_EQ(first.sources, (std::vector<Passage>{{"m1", "L1", "t1"}, {"m2", "L2", "t2"}}));
    const StoredTurn& next = (*chat)->turns[1];
    EXPECT_EQ(next.search, std::nullopt);
    EXPECT_TRUE(next.cut_short && next.older_left_out && !next.forgotten);
    EXPECT_EQ(next.sources, (std::vector<Passage>{{"m2", "L2", "t2b"}}));

    auto list = list_conversations(lib);
    ASSERT_TRUE(list);
    ASSERT_EQ(list->size(), 1u);
    EXPECT_EQ((*list)[0].updated_at, 2'000);
    EXPECT_EQ((*list)[0].turn_count, 2);
}

// Creating the conversation writes turn 0 and each append takes the next number, giving 0, 1 and 2
// for q0, q1 and q2.
TEST_F(KeptChats, OrdinalsCountUpWithoutGaps) {
    auto id = create_conversation(lib, "q", std::nullopt, turn("q0"), clock);
    ASSERT_TRUE(id && *id);
    ASSERT_EQ(append_conversation_turn(lib, **id, turn("q1"), clock), true);
    ASSERT_EQ(append_conversation_turn(lib, **id, turn("q2"), clock), true);
    auto stmt = lib.conn().prepare("SELECT ordinal, question FROM turns ORDER BY ordinal");
    ASSERT_TRUE(stmt);
    for (int i = 0; i < 3; ++i) {
        ASSERT_EQ(stmt->step(), true);
        EXPECT_EQ(stmt->column_int64(0), i);
        EXPECT_EQ(stmt->column_text(1), "q" + std::to_string(i));
    }
    auto chat = load_conversation(lib, **id);
    ASSERT_TRUE(chat && *chat);
    // A conversation without a scope loads with none and with match_case false.
    EXPECT_EQ((*chat)->scope, std::nullopt);
    EXPECT_FALSE((*chat)->match_case);
}

// One missing source is enough to empty a turn. Memory b is gone, so q1 keeps its question but
// loses answer and search text, and none of its sources is stored, not even those for a and c,
// which still exist.
TEST_F(KeptChats, TurnThatReadAGoneMemoryIsStoredForgotten) {
    add_memory(lib, "a", 1);
    add_memory(lib, "b", 1);
    add_memory(lib, "c", 1);
    auto id = create_conversation(lib, "q", std::nullopt, turn("q0", {{"a", "A", "ta"}}), clock);
    ASSERT_TRUE(id && *id);
    ASSERT_TRUE(lib.conn().execute_batch("DELETE FROM memories WHERE id = 'b'"));
    // The append still reports true: the turn was recorded, only without its content.
    ASSERT_EQ(
        append_conversation_turn(
            lib, **id, turn("q1", {{"a", "A", "ta"}, {"b", "B", "tb"}, {"c", "C", "tc"}}), clock),
        true);
    auto chat = load_conversation(lib, **id);
    ASSERT_TRUE(chat && *chat);
    const StoredTurn& gone = (*chat)->turns.at(1);
    EXPECT_EQ(gone.question, "q1");
    EXPECT_EQ(gone.answer, "");
    EXPECT_EQ(gone.search, std::nullopt);
    EXPECT_TRUE(gone.forgotten);
    EXPECT_TRUE(gone.sources.empty());
    EXPECT_EQ(count("SELECT COUNT(*) FROM turn_sources WHERE ordinal = 1"), 0);

    // Forgetting a memory later empties the earlier turn that read it.
    ASSERT_TRUE(lib.conn().execute_batch("DELETE FROM memories WHERE id = 'a'"));
    // Only plain SQL ran in between, so emptying the turn does not depend on the caller using a
    // chat function. Turn 0 had a as its only source.
    chat = load_conversation(lib, **id);
    ASSERT_TRUE(chat && *chat);
    EXPECT_TRUE((*chat)->turns.at(0).forgotten);
    EXPECT_EQ((*chat)->turns.at(0).answer, "");
    EXPECT_TRUE((*chat)->turns.at(0).sources.empty());
}

// An unknown id is an ordinary answer, not an error: loading succeeds with an empty optional, and
// appending returns false without leaving a stray turn behind.
TEST_F(KeptChats, MissingChats) {
    auto none = load_conversation(lib, "00000000-0000-4000-8000-000000000000");
    ASSERT_TRUE(none);
    EXPECT_FALSE(none->has_value());
    EXPECT_EQ(
        append_conversation_turn(lib, "00000000-0000-4000-8000-000000000000", turn("q"), clock),
        false);
    EXPECT_EQ(count("SELECT COUNT(*) FROM turns"), 0);
    // A chat whose turns are all gone loads with an empty list.
    ASSERT_TRUE(lib.conn().execute_batch(
        "INSERT INTO conversations (id, title, match_case, created_at, updated_at) "
        "VALUES ('11111111-1111-4111-8111-111111111111', 't', 0, 1, 1)"));
    auto empty = load_conversation(lib, "11111111-1111-4111-8111-111111111111");
    ASSERT_TRUE(empty && *empty);
    EXPECT_TRUE((*empty)->turns.empty());
}

// Order follows the time of the last change, newest first. a and b share 1000, so the later
// insert, b, comes first; c was inserted last but carries time 500 and goes to the end.
TEST_F(KeptChats, ListIsNewestFirstWithLaterInsertWinningTies) {
    auto a = create_conversation(lib, "a", std::nullopt, turn("a"), clock);
    auto b = create_conversation(lib, "b", std::nullopt, turn("b"), clock);
    clock.set(500);
    auto c = create_conversation(lib, "c", std::nullopt, turn("c"), clock);
    ASSERT_TRUE(a && b && c);
    auto list = list_conversations(lib);
    ASSERT_TRUE(list);
    ASSERT_EQ(list->size(), 3u);
    EXPECT_EQ((*list)[0].title, "b");
    EXPECT_EQ((*list)[1].title, "a");
    EXPECT_EQ((*list)[2].title, "c");
}

// With nothing to delete the result is 0 and no audit event is written, so the log records only
// deletions that removed something.
TEST_F(KeptChats, DeleteAll) {
    EXPECT_EQ(delete_all_conversations(lib), 0);
    EXPECT_EQ(count("SELECT COUNT(*) FROM audit_events WHERE event = 'all_chats_deleted'"), 0);
    // Without an existing memory the turn would be stored without sources, and the check on
    // turn_sources below would pass without testing anything.
    add_memory(lib, "m", 1);
    ASSERT_TRUE(create_conversation(lib, "a", std::nullopt, turn("a", {{"m", "M", "t"}}), clock));
    ASSERT_TRUE(create_conversation(lib, "b", std::nullopt, turn("b"), clock));
    // The result counts conversations, not turns or sources.
    EXPECT_EQ(delete_all_conversations(lib), 2);
    EXPECT_EQ(count("SELECT COUNT(*) FROM conversations"), 0);
    EXPECT_EQ(count("SELECT COUNT(*) FROM turns"), 0);
    EXPECT_EQ(count("SELECT COUNT(*) FROM turn_sources"), 0);
    // One event covers the whole deletion, however many chats it removed.
    EXPECT_EQ(count("SELECT COUNT(*) FROM audit_events WHERE event = 'all_chats_deleted'"), 1);
}

// Only a deletion that removes a chat returns true and writes an event. The unknown id and the
// second attempt on a both return false, so the event count ends at 1, and the turn of b is
// untouched.
TEST_F(KeptChats, DeleteOne) {
    auto a = create_conversation(lib, "a", std::nullopt, turn("a"), clock);
    auto b = create_conversation(lib, "b", std::nullopt, turn("b"), clock);
    ASSERT_TRUE(a && *a && b && *b);
    EXPECT_EQ(delete_conversation(lib, "00000000-0000-4000-8000-000000000000"), false);
    EXPECT_EQ(count("SELECT COUNT(*) FROM audit_events WHERE event = 'chat_deleted'"), 0);
    EXPECT_EQ(delete_conversation(lib, **a), true);
    EXPECT_EQ(delete_conversation(lib, **a), false);
    EXPECT_EQ(count("SELECT COUNT(*) FROM conversations"), 1);
    EXPECT_EQ(count("SELECT COUNT(*) FROM turns"), 1);
    EXPECT_EQ(count("SELECT COUNT(*) FROM audit_events WHERE event = 'chat_deleted'"), 1);
}

}  // namespace
}  // namespace fennu::core
