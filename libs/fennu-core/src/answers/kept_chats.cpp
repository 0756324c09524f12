/*
 * Stores chats in the library's database: a conversation row, its numbered turns, and the passages
 * each turn's answer drew on. Creating and appending both open a transaction and hand the turn to
 * insert_turn_rows, which reports false when the conversation does not exist; the caller then
 * returns without committing, and nothing is kept. Loading rebuilds the same structure in order,
 * first the turns and then their sources. The two deletions write an audit event before committing
 * and checkpoint the write-ahead log afterwards.
 */
#include "fennu/core/kept_chats.hpp"

#include <algorithm>

#include "fennu/base/secret.hpp"
#include "fennu/base/uuid.hpp"
#include "fennu/core/settings.hpp"
#include "store/transaction.hpp"
#include "store/writer_waits.hpp"

namespace fennu::core {

using base::Clock;
using base::new_uuid;
using base::RandomSource;
using base::wipe_text;

// Runs on every way out, so a chat half loaded when a query fails has its turns' texts wiped as
// well. The search text is optional and must be tested before it is dereferenced.
StoredTurn::~StoredTurn() {
    wipe_text(question);
    wipe_text(answer);
    if (search) wipe_text(*search);
}

namespace {

// The shared body of creating and appending; runs inside the caller's transaction.
Result<bool> insert_turn_rows(db::Connection& conn, std::string_view id, const StoredTurn& turn,
                              const Clock& clock) {
    // A clock set before 1970 would give a negative time; it is stored as 0.
    const int64_t now = std::max<int64_t>(clock.now_ms(), 0);
    // Doubles as the existence test: no changed row means no such conversation. As the first write
    // here it also makes the transaction hold SQLite's write lock, so no other connection can
    // erase a memory between the check below and the inserts. Keep it ahead of that check.
    auto touch = conn.prepare_cached("UPDATE conversations SET updated_at = ?2 WHERE id = ?1");
    if (!touch) return fail(touch.error());
    touch->bind(1, id).bind(2, now);
    if (auto r = touch->run(); !r) return fail(r.error());
    if (conn.changes() == 0) return false;

    // One missing source is enough to mark the whole turn forgotten, since its answer may repeat
    // what that memory said. A turn without sources passes the loop untouched, and a turn the
    // caller already marked skips it.
    bool forgotten = turn.forgotten;
    if (!forgotten) {
        auto exists = conn.prepare_cached("SELECT EXISTS (SELECT 1 FROM memories WHERE id = ?1)");
        if (!exists) return fail(exists.error());
        for (const Passage& source : turn.sources) {
            // The statement is prepared once and run for each source; SQLite refuses new bindings
            // on a stepped statement until it is reset.
            exists->reset();
            exists->bind(1, source.memory_id);
            auto row = exists->step();
            if (!row) return fail(row.error());
            if (!*row || exists->column_int64(0) == 0) {
                forgotten = true;
                break;
            }
        }
    }

    // MAX over no rows is NULL, which COALESCE turns into 0 for the first turn; after ordinals 0,
    // 1 and 2 the next is 3.
    auto next = conn.prepare_cached(
        "SELECT COALESCE(MAX(ordinal) + 1, 0) FROM turns WHERE conversation_id = ?1");
    if (!next) return fail(next.error());
    next->bind(1, id);
    auto row = next->step();
    if (!row) return fail(row.error());
    const int64_t ordinal = *row ? next->column_int64(0) : 0;

    auto insert = conn.prepare_cached(
        "INSERT INTO turns (conversation_id, ordinal, question, search, answer, cut_short,\n"
        "                   older_left_out, forgotten, created_at)\n"
        "     VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9)");
    if (!insert) return fail(insert.error());
    insert->bind(1, id).bind(2, ordinal).bind(3, turn.question);
    // A forgotten turn keeps its question, its flags and its place in the chat, but neither the
    // search text nor the answer reaches the database.
    if (forgotten)
        insert->bind_null(4).bind(5, "");
    else
        insert->bind(4, turn.search).bind(5, turn.answer);
    insert->bind(6, turn.cut_short ? 1 : 0)
        .bind(7, turn.older_left_out ? 1 : 0)
        .bind(8, forgotten ? 1 : 0)
        .bind(9, now);
    if (auto r = insert->run(); !r) return fail(r.error());

    if (!forgotten) {
        auto source_row = conn.prepare_cached(
            "INSERT INTO turn_sources (conversation_id, ordinal, position, memory_id, label, "
            "text)\n"
            "     VALUES (?1, ?2, ?3, ?4, ?5, ?6)");
        if (!source_row) return fail(source_row.error());
        // The index is stored as position, which load_conversation sorts by, so sources come back
        // in the order they were given.
        for (std::size_t i = 0; i < turn.sources.size(); ++i) {
            const Passage& source = turn.sources[i];
            source_row->reset();
            source_row->bind(1, id)
                .bind(2, ordinal)
                .bind(3, static_cast<int64_t>(i))
                .bind(4, source.memory_id)
                .bind(5, source.label)
                .bind(6, source.text);
            if (auto r = source_row->run(); !r) return fail(r.error());
        }
    }
    return true;
}

}  // namespace

Result<bool> keep_chats_enabled(Library& library) {
    auto value = get_setting(library, "chats.keep");
    if (!value) return fail(value.error());
    // Off unless the setting reads exactly "on"; a setting that was never stored counts as off.
    return value->has_value() && **value == "on";
}

Result<std::vector<ConversationSummary>> list_conversations(Library& library) {
    // Chats updated in the same millisecond are ordered by rowid, the higher one first. The count
    // is a subquery, so a chat without turns is still listed, with 0.
    auto stmt = library.conn().prepare_cached(
        "SELECT c.id, c.title, c.updated_at,\n"
        "       (SELECT COUNT(*) FROM turns t WHERE t.conversation_id = c.id)\n"
        "  FROM conversations c\n"
        " ORDER BY c.updated_at DESC, c.rowid DESC");
    if (!stmt) return fail(stmt.error());
    std::vector<ConversationSummary> out;
    while (true) {
        auto row = stmt->step();
        if (!row) return fail(row.error());
        if (!*row) break;
        out.push_back({stmt->column_text(0), stmt->column_text(1), stmt->column_int64(2),
                       stmt->column_int64(3)});
    }
    return out;
}

// The conversation row must go in before the turn, because insert_turn_rows starts by updating
// that row. Both share one transaction, so a failure while writing the turn leaves no empty chat
// behind.
Result<std::optional<std::string>> create_conversation(Library& library, std::string_view title,
                                                       const std::optional<ChatScope>& scope,
                                                       const StoredTurn& first_turn,
                                                       const Clock& clock, RandomSource& random) {
    db::Connection& conn = library.conn();
    auto tx = Transaction::begin(conn);
    if (!tx) return fail(tx.error());
    auto id = new_uuid(random);
    if (!id) return fail(LibraryError::Kind::Random);
    const int64_t now = std::max<int64_t>(clock.now_ms(), 0);

    auto insert = conn.prepare_cached(
        "INSERT INTO conversations (id, title, scope, match_case, created_at, updated_at)\n"
        "     VALUES (?1, ?2, ?3, ?4, ?5, ?5)");
    if (!insert) return fail(insert.error());
    insert->bind(1, *id).bind(2, title);
    // Without a scope the text is NULL and match_case is 0. Loading tells an unscoped chat by the
    // NULL, not by the flag.
    if (scope)
        insert->bind(3, scope->search).bind(4, scope->match_case ? 1 : 0);
    else
        insert->bind_null(3).bind(4, 0);
    // One value fills both created_at and updated_at; insert_turn_rows then reads the clock again
    // and sets updated_at anew.
    insert->bind(5, now);
    if (auto r = insert->run(); !r) return fail(r.error());

    auto written = insert_turn_rows(conn, *id, first_turn, clock);
    if (!written) return fail(written.error());
    if (!*written) return std::optional<std::string>();
    if (auto r = tx->commit(); !r) return fail(r.error());
    return std::optional<std::string>(std::move(*id));
}

// False means that no conversation has this id. The early returns leave before the commit, so a
// turn is stored with all its sources or not at all.
Result<bool> append_conversation_turn(Library& library, std::string_view id, const StoredTurn& turn,
                                      const Clock& clock) {
    auto tx = Transaction::begin(library.conn());
    if (!tx) return fail(tx.error());
    auto written = insert_turn_rows(library.conn(), id, turn, clock);
    if (!written) return fail(written.error());
    if (!*written) return false;
    if (auto r = tx->commit(); !r) return fail(r.error());
    return true;
}

Result<std::optional<StoredConversation>> load_conversation(Library& library, std::string_view id) {
    db::Connection& conn = library.conn();
    auto head = conn.prepare("SELECT title, scope, match_case FROM conversations WHERE id = ?1");
    if (!head) return fail(head.error());
    head->bind(1, id);
    auto found = head->step();
    if (!found) return fail(found.error());
    // An unknown id is an empty result, not an error.
    if (!*found) return std::optional<StoredConversation>();
    StoredConversation chat;
    chat.title = head->column_text(0);
    chat.scope = head->column_optional_text(1);
    chat.match_case = head->column_int64(2) != 0;

    auto turns = conn.prepare_cached(
        "SELECT ordinal, question, search, answer, cut_short, older_left_out, forgotten\n"
        "  FROM turns WHERE conversation_id = ?1 ORDER BY ordinal");
    if (!turns) return fail(turns.error());
    turns->bind(1, id);
    // Runs parallel to chat.turns: ordinals[i] is the stored number of chat.turns[i]. The sources
    // are looked up by that number, so the index need not equal the ordinal.
    std::vector<int64_t> ordinals;
    while (true) {
        auto row = turns->step();
        if (!row) return fail(row.error());
        if (!*row) break;
        ordinals.push_back(turns->column_int64(0));
        StoredTurn& turn = chat.turns.emplace_back();
        turn.question = turns->column_text(1);
        turn.search = turns->column_optional_text(2);
        turn.answer = turns->column_text(3);
        turn.cut_short = turns->column_int64(4) != 0;
        turn.older_left_out = turns->column_int64(5) != 0;
        turn.forgotten = turns->column_int64(6) != 0;
    }

    auto sources = conn.prepare_cached(
        "SELECT memory_id, label, text FROM turn_sources\n"
        " WHERE conversation_id = ?1 AND ordinal = ?2 ORDER BY position");
    if (!sources) return fail(sources.error());
    // A forgotten turn was stored without source rows by insert_turn_rows, so its list simply
    // stays empty.
    for (std::size_t i = 0; i < ordinals.size(); ++i) {
        sources->reset();
        sources->bind(1, id).bind(2, ordinals[i]);
        while (true) {
            auto row = sources->step();
            if (!row) return fail(row.error());
            if (!*row) break;
            chat.turns[i].sources.emplace_back(sources->column_text(0), sources->column_text(1),
                                               sources->column_text(2));
        }
    }
    return std::optional<StoredConversation>(std::move(chat));
}

Result<int64_t> delete_all_conversations(Library& library) {
    db::Connection& conn = library.conn();
    auto tx = Transaction::begin(conn);
    if (!tx) return fail(tx.error());
    if (auto r = conn.execute_batch("DELETE FROM conversations"); !r) return fail(r.error());
    // Read before the audit insert, which would replace the count. SQLite counts only rows the
    // statement deletes directly, so this is the number of chats, not of turns.
    const int64_t deleted = conn.changes();
    // With no chats to delete there is no audit event and no checkpoint, and the result is 0.
    if (deleted > 0) {
        if (auto r = insert_audit_event(library, AuditEvent::AllChatsDeleted); !r)
            return fail(r.error());
    }
    if (auto r = tx->commit(); !r) return fail(r.error());
    if (deleted > 0) {
        // Has to follow the commit, since SQLite cannot checkpoint inside the connection's own
        // write transaction. An error from here does not undo the deletion, which is already
        // committed.
        if (auto r = checkpoint_wal(library); !r) return fail(r.error());
    }
    return deleted;
}

// False when no chat has this id; no audit event is then written.
Result<bool> delete_conversation(Library& library, std::string_view id) {
    db::Connection& conn = library.conn();
    auto tx = Transaction::begin(conn);
    if (!tx) return fail(tx.error());
    auto remove = conn.prepare("DELETE FROM conversations WHERE id = ?1");
    if (!remove) return fail(remove.error());
    remove->bind(1, id);
    if (auto r = remove->run(); !r) return fail(r.error());
    if (conn.changes() == 0) return false;  // the transaction rolls back when dropped
    // Written before the commit, so the event and the deletion are kept or lost together.
    if (auto r = insert_audit_event(library, AuditEvent::ChatDeleted); !r) return fail(r.error());
    if (auto r = tx->commit(); !r) return fail(r.error());
    // As in delete_all_conversations, an error at this point is returned although the chat is
    // already gone.
    if (auto r = checkpoint_wal(library); !r) return fail(r.error());
    return true;
}

}  // namespace fennu::core
