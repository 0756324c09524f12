/*
 * Fills a test library with rows through its own connection, without going through the import
 * code. Passages, assets and cited sources name a memory by id, so insert_memory is meant to run
 * before them. A failed prepare or run throws std::runtime_error with the database's message,
 * which ends the test at the broken setup and not at a later, puzzling expectation. The query
 * helpers throw in the same way, and CapturedLog gathers log lines for tests that check them.
 */
#include "indexing_fixtures.hpp"

#include <stdexcept>

#include "fennu/base/strcat.hpp"
#include "fennu/core/asset_store.hpp"

namespace fennu::core::testing {

using base::cat;
namespace log = base::log;

namespace {

// Turns a database error into an exception; `what` is put before the message to tell which step
// failed.
void check(const std::expected<void, DbError>& r, std::string_view what) {
    if (!r) throw std::runtime_error(cat(what, ": ", r.error().message));
}

}  // namespace

// The id also serves as title and content hash, so different ids give different hashes, and tests
// can expect the id where a title is shown. The capture time likewise fills created_at and
// updated_at.
void insert_memory(Library& library, const MemoryRow& row) {
    auto stmt = library.conn().prepare(
        "INSERT INTO memories (id, source_type, title, content_hash, byte_size, created_at, "
        "captured_at, updated_at, stored_copy, source_bookmark) "
        "VALUES (?1, ?2, ?1, ?1, ?3, ?4, ?4, ?4, ?5, ?6)");
    if (!stmt) throw std::runtime_error(stmt.error().message);
    stmt->bind(1, row.id).bind(2, row.source_type).bind(3, row.byte_size).bind(4, row.captured_at);
    stmt->bind(5, row.stored_copy ? 1 : 0);
    // No bookmark is stored as NULL, while an empty vector still takes the blob branch.
    if (row.bookmark)
        stmt->bind_blob(6, *row.bookmark);
    else
        stmt->bind_null(6);
    check(stmt->run(), "insert memory");
}

// The id is read from the connection right after the insert; another insert in between would
// change what last_insert_rowid gives.
int64_t insert_passage(Library& library, std::string_view memory_id, std::string_view kind,
                       int64_t ordinal, std::string_view text, std::optional<int64_t> start_ms) {
    auto stmt = library.conn().prepare(
        "INSERT INTO chunks (memory_id, kind, ordinal, text, start_ms) VALUES (?1, ?2, ?3, ?4, "
        "?5)");
    if (!stmt) throw std::runtime_error(stmt.error().message);
    stmt->bind(1, memory_id).bind(2, kind).bind(3, ordinal).bind(4, text).bind(5, start_ms);
    check(stmt->run(), "insert passage");
    return library.conn().last_insert_rowid();
}

std::filesystem::path insert_asset(Library& library, std::string_view memory_id,
                                   std::string_view role, std::string_view bytes) {
    const auto* data = reinterpret_cast<const uint8_t*>(bytes.data());
    // Any role other than "thumbnail" is stored as an original, so a misspelt role raises no error
    // here.
    auto pending = store_asset(library, memory_id,
                               role == "thumbnail" ? AssetRole::Thumbnail : AssetRole::Original,
                               std::span(data, bytes.size()));
    if (!pending) throw std::runtime_error("store_asset: " + pending.error().debug());
    pending->keep();
    return pending->path();
}

// The conversation is created by the first turn and left alone by later ones, thanks to OR IGNORE,
// so several turns can share an id. Sources are numbered from 0 in the order of `cited`; a memory
// listed twice gets two rows. The answer text is fixed and does not follow the number of sources.
void insert_turn(Library& library, std::string_view conversation_id, int64_t ordinal,
                 const std::vector<std::string>& cited) {
    auto conversation = library.conn().prepare(
        "INSERT OR IGNORE INTO conversations (id, title, created_at, updated_at) "
        "VALUES (?1, 'chat', 1, 1)");
    if (!conversation) throw std::runtime_error(conversation.error().message);
    check(conversation->bind(1, conversation_id).run(), "insert conversation");
    auto turn = library.conn().prepare(
        "INSERT INTO turns (conversation_id, ordinal, question, search, answer, created_at) "
        "VALUES (?1, ?2, 'what?', 'what', 'an answer [1]', 1)");
    if (!turn) throw std::runtime_error(turn.error().message);
    check(turn->bind(1, conversation_id).bind(2, ordinal).run(), "insert turn");
    int64_t position = 0;
    for (const std::string& memory_id : cited) {
        auto source = library.conn().prepare(
            "INSERT INTO turn_sources (conversation_id, ordinal, position, memory_id, label, text) "
            "VALUES (?1, ?2, ?3, ?4, 'label', 'cited words')");
        if (!source) throw std::runtime_error(source.error().message);
        source->bind(1, conversation_id).bind(2, ordinal).bind(3, position++).bind(4, memory_id);
        check(source->run(), "insert turn source");
    }
}

// The SQL text itself labels the error, so a failing statement can be found from the exception.
void exec(Library& library, std::string_view sql) {
    check(library.conn().execute_batch(sql), sql);
}

int64_t query_int(Library& library, std::string_view sql) {
    auto value = library.conn().query_int64(sql);
    if (!value) throw std::runtime_error(cat(sql, ": ", value.error().message));
    return *value;
}

// A failed query throws, so nullopt means that the query worked and gave no text.
std::optional<std::string> query_text(Library& library, std::string_view sql) {
    auto value = library.conn().query_text(sql);
    if (!value) throw std::runtime_error(cat(sql, ": ", value.error().message));
    return *value;
}

// Members are built in the order the class declares them, so sink_ exists when scope_ takes it.
// They are destroyed in reverse, so the scope ends while the sink is still held.
CapturedLog::CapturedLog() : sink_(std::make_shared<log::MemorySink>()), scope_(sink_) {}

CapturedLog::~CapturedLog() = default;

}  // namespace fennu::core::testing
