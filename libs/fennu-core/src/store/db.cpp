/*
 * Wraps SQLite connections and prepared statements in owners that turn result codes into DbError
 * values. A Connection is opened, given its key if the database has one, and then hands out
 * Statements. Binding calls record their first failure and the next step reports it, which lets
 * them be chained. A Statement from prepare_cached returns to its Connection's StatementCache when
 * released, while one from prepare is finalized. The cached kind holds a bare pointer to that
 * cache, so it must be gone before the Connection is destroyed or assigned over.
 */
#include "fennu/core/db.hpp"

#include <sqlite3.h>

#include <list>
#include <utility>

#include "fennu/base/hex.hpp"
#include "fennu/base/secret.hpp"

namespace fennu::core::db {

using base::SecretBuffer;
using base::to_hex_secret;

DbError error_from(sqlite3* db, int rc) {
    if (db && sqlite3_errcode(db) == (rc & 0xff))
        return DbError{sqlite3_extended_errcode(db), sqlite3_errmsg(db)};
    // With no handle to ask, as when SQLite could not allocate one, the text comes from the code
    // alone.
    return DbError{rc, sqlite3_errstr(rc)};
}

// Idle prepared statements of one connection, most recently used first.
class StatementCache {
  public:
    explicit StatementCache(std::size_t capacity) : capacity_(capacity) {}
    ~StatementCache() { clear(); }

    // A hit leaves the list, so two live Statements cannot share one sqlite3_stmt. The match is on
    // the exact text: a different space or letter case is another entry.
    sqlite3_stmt* take(std::string_view sql) {
        for (auto it = idle_.begin(); it != idle_.end(); ++it) {
            if (it->first == sql) {
                sqlite3_stmt* s = it->second;
                idle_.erase(it);
                return s;
            }
        }
        return nullptr;
    }

    // The reset ends a read that was left mid-row, and clearing drops values the next user must
    // not inherit. With a capacity of 2, giving back A, B and C leaves C and B idle and finalizes
    // A. The same SQL can be idle twice if two Statements used it at once.
    void give_back(std::string sql, sqlite3_stmt* stmt) {
        sqlite3_reset(stmt);
        sqlite3_clear_bindings(stmt);
        idle_.emplace_front(std::move(sql), stmt);
        while (idle_.size() > capacity_) {
            sqlite3_finalize(idle_.back().second);
            idle_.pop_back();
        }
    }

    void clear() {
        for (auto& [sql, stmt] : idle_) sqlite3_finalize(stmt);
        idle_.clear();
    }

  private:
    std::size_t capacity_;
    std::list<std::pair<std::string, sqlite3_stmt*>> idle_;
};

Statement::Statement(sqlite3_stmt* stmt, StatementCache* cache, std::string key)
    : stmt_(stmt), cache_(cache), cache_key_(std::move(key)) {}

Statement::~Statement() {
    release();
}

Statement::Statement(Statement&& other) noexcept
    : stmt_(std::exchange(other.stmt_, nullptr)),
      cache_(std::exchange(other.cache_, nullptr)),
      cache_key_(std::move(other.cache_key_)),
      bind_error_(other.bind_error_) {}

Statement& Statement::operator=(Statement&& other) noexcept {
    if (this != &other) {
        // The statement held so far is given back or finalized first; overwriting its pointer
        // would leak it.
        release();
        stmt_ = std::exchange(other.stmt_, nullptr);
        cache_ = std::exchange(other.cache_, nullptr);
        cache_key_ = std::move(other.cache_key_);
        bind_error_ = other.bind_error_;
    }
    return *this;
}

void Statement::release() {
    // Null after a move, so the destructor of a moved-from Statement does nothing.
    if (!stmt_) return;
    if (cache_) {
        cache_->give_back(std::move(cache_key_), stmt_);
    } else {
        sqlite3_finalize(stmt_);
    }
    stmt_ = nullptr;
    cache_ = nullptr;
}

namespace {
// Keeps the first failure of a chain; later binds, good or bad, do not replace it.
void note(int& first_error, int rc) {
    if (rc != SQLITE_OK && first_error == 0) first_error = rc;
}
}  // namespace

Statement& Statement::bind(int index, int64_t value) {
    note(bind_error_, sqlite3_bind_int64(stmt_, index, value));
    return *this;
}

Statement& Statement::bind(int index, double value) {
    note(bind_error_, sqlite3_bind_double(stmt_, index, value));
    return *this;
}

Statement& Statement::bind(int index, std::string_view text) {
    // SQLITE_TRANSIENT makes SQLite copy the text during the call, so the view may end right after
    // it.
    note(bind_error_, sqlite3_bind_text64(stmt_, index, text.data(), text.size(), SQLITE_TRANSIENT,
                                          SQLITE_UTF8));
    return *this;
}

Statement& Statement::bind_blob(int index, std::span<const uint8_t> bytes) {
    // A zero-length blob, not NULL, even when the span has no storage.
    static const uint8_t empty = 0;
    const void* data = bytes.empty() ? &empty : bytes.data();
    note(bind_error_, sqlite3_bind_blob64(stmt_, index, data, bytes.size(), SQLITE_TRANSIENT));
    return *this;
}

// SQLITE_STATIC keeps SQLite from making its own copy of the secret. The buffer must therefore
// stay alive and unchanged until the parameter is bound again, reset() is called or the Statement
// is released.
Statement& Statement::bind_secret(int index, const SecretBuffer& secret) {
    note(bind_error_,
         sqlite3_bind_text64(stmt_, index, reinterpret_cast<const char*>(secret.data()),
                             secret.size(), SQLITE_STATIC, SQLITE_UTF8));
    return *this;
}

Statement& Statement::bind_null(int index) {
    note(bind_error_, sqlite3_bind_null(stmt_, index));
    return *this;
}

// True means a row is ready to read, false that the statement is done. A recorded bind error is
// returned before SQLite runs anything, and is cleared by being reported.
std::expected<bool, DbError> Statement::step() {
    if (bind_error_ != 0) {
        int rc = std::exchange(bind_error_, 0);
        return std::unexpected(error_from(sqlite3_db_handle(stmt_), rc));
    }
    int rc = sqlite3_step(stmt_);
    if (rc == SQLITE_ROW) return true;
    if (rc == SQLITE_DONE) return false;
    return std::unexpected(error_from(sqlite3_db_handle(stmt_), rc));
}

// Rows are stepped over and dropped, so a statement that returns some still runs to its end.
std::expected<void, DbError> Statement::run() {
    while (true) {
        auto r = step();
        if (!r) return std::unexpected(r.error());
        if (!*r) return {};
    }
}

// Needed before binding again once step() has run, since SQLite refuses binds on a statement that
// is not reset. The result of sqlite3_reset is ignored because it only repeats a failure step()
// has already returned.
void Statement::reset() {
    sqlite3_reset(stmt_);
    sqlite3_clear_bindings(stmt_);
    bind_error_ = 0;
}

int Statement::column_count() const {
    return sqlite3_column_count(stmt_);
}

bool Statement::is_null(int column) const {
    return sqlite3_column_type(stmt_, column) == SQLITE_NULL;
}

int64_t Statement::column_int64(int column) const {
    return sqlite3_column_int64(stmt_, column);
}

double Statement::column_double(int column) const {
    return sqlite3_column_double(stmt_, column);
}

// The text is fetched before its size: fetching may convert the value to UTF-8, and the byte count
// must be that of the converted text. NULL becomes an empty string; column_optional_text keeps the
// two apart.
std::string Statement::column_text(int column) const {
    const auto* text = sqlite3_column_text(stmt_, column);
    int n = sqlite3_column_bytes(stmt_, column);
    return text ? std::string(reinterpret_cast<const char*>(text), static_cast<std::size_t>(n))
                : std::string();
}

std::optional<std::string> Statement::column_optional_text(int column) const {
    if (is_null(column)) return std::nullopt;
    return column_text(column);
}

std::optional<int64_t> Statement::column_optional_int64(int column) const {
    if (is_null(column)) return std::nullopt;
    return column_int64(column);
}

// The span points into SQLite's memory and is valid only until the next step, reset or release, or
// a conversion of the same column. NULL and a zero-length blob both give an empty span.
std::span<const uint8_t> Statement::column_blob(int column) const {
    const auto* data = static_cast<const uint8_t*>(sqlite3_column_blob(stmt_, column));
    int n = sqlite3_column_bytes(stmt_, column);
    if (!data) return {};
    return {data, static_cast<std::size_t>(n)};
}

Connection::Connection(sqlite3* db)
    : db_(db), cache_(std::make_unique<StatementCache>(kStatementCacheCapacity)) {}

Connection::~Connection() {
    close();
}

// The cache stays at its heap address when the Connection moves, so the pointers held by live
// Statements remain good.
Connection::Connection(Connection&& other) noexcept
    : db_(std::exchange(other.db_, nullptr)), cache_(std::move(other.cache_)) {}

Connection& Connection::operator=(Connection&& other) noexcept {
    if (this != &other) {
        close();
        db_ = std::exchange(other.db_, nullptr);
        cache_ = std::move(other.cache_);
    }
    return *this;
}

// Idle statements are finalized first, as any left over would keep the handle open. If a caller
// still holds a Statement, sqlite3_close_v2 puts off the real closing until that one is finalized
// too.
void Connection::close() {
    if (cache_) cache_->clear();
    if (db_) sqlite3_close_v2(db_);
    db_ = nullptr;
}

std::expected<Connection, DbError> Connection::open(const std::filesystem::path& path, int flags) {
    sqlite3* db = nullptr;
    int rc = sqlite3_open_v2(path.c_str(), &db, flags, nullptr);
    if (rc != SQLITE_OK) {
        // SQLite usually gives a handle even when opening fails. Its message must be copied before
        // the handle is closed, and the close is still owed.
        DbError e = error_from(db, rc);
        sqlite3_close_v2(db);
        return std::unexpected(e);
    }
    sqlite3_extended_result_codes(db, 1);
    return Connection(db);
}

// Must come before the first read or write of the database. A 32-byte key makes a text of 67
// characters: 64 hex digits, the x and two quotes. Success does not prove the key right, since
// SQLCipher finds that out at the first read.
std::expected<void, DbError> Connection::apply_raw_key(std::span<const uint8_t> key) {
    // SQLCipher takes a raw key as the text x'<hex>'; it goes in by value, never as SQL text.
    SecretBuffer text;
    text.append("x'");
    text.append(to_hex_secret(key).span());
    text.append("'");
    int rc = sqlite3_key_v2(db_, "main", text.data(), static_cast<int>(text.size()));
    if (rc != SQLITE_OK) return std::unexpected(error_from(db_, rc));
    return {};
}

// Runs the statements in order and stops at the first failure; what earlier ones did stays unless
// the caller has a transaction to roll back. The copy supplies the terminating zero sqlite3_exec
// needs.
std::expected<void, DbError> Connection::execute_batch(std::string_view sql) {
    std::string text(sql);
    char* message = nullptr;
    int rc = sqlite3_exec(db_, text.c_str(), nullptr, nullptr, &message);
    if (rc != SQLITE_OK) {
        DbError e{sqlite3_extended_errcode(db_), message ? message : sqlite3_errstr(rc)};
        sqlite3_free(message);
        return std::unexpected(e);
    }
    return {};
}

// Compiles only the first statement of the text; anything after it is ignored.
std::expected<Statement, DbError> Connection::prepare(std::string_view sql) {
    sqlite3_stmt* stmt = nullptr;
    int rc = sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &stmt, nullptr);
    if (rc != SQLITE_OK) return std::unexpected(error_from(db_, rc));
    // Blank text or a lone comment compiles without an error but yields no statement.
    if (!stmt) return std::unexpected(DbError{SQLITE_MISUSE, "empty statement"});
    return Statement(stmt, nullptr, {});
}

// A fresh statement joins the cache only on release: setting its cache and key here is what sends
// it there instead of to sqlite3_finalize.
std::expected<Statement, DbError> Connection::prepare_cached(std::string_view sql) {
    if (sqlite3_stmt* stmt = cache_->take(sql))
        return Statement(stmt, cache_.get(), std::string(sql));
    auto fresh = prepare(sql);
    if (!fresh) return fresh;
    fresh->cache_ = cache_.get();
    fresh->cache_key_ = std::string(sql);
    return fresh;
}

// Reads the first column of the first row. No row is an error, while a NULL value reads as 0.
std::expected<int64_t, DbError> Connection::query_int64(std::string_view sql) {
    auto stmt = prepare(sql);
    if (!stmt) return std::unexpected(stmt.error());
    auto row = stmt->step();
    if (!row) return std::unexpected(row.error());
    if (!*row) return std::unexpected(DbError{SQLITE_DONE, "query returned no rows"});
    return stmt->column_int64(0);
}

// Here NULL is nullopt, and only a missing row is an error.
std::expected<std::optional<std::string>, DbError> Connection::query_text(std::string_view sql) {
    auto stmt = prepare(sql);
    if (!stmt) return std::unexpected(stmt.error());
    auto row = stmt->step();
    if (!row) return std::unexpected(row.error());
    if (!*row) return std::unexpected(DbError{SQLITE_DONE, "query returned no rows"});
    return stmt->column_optional_text(0);
}

int64_t Connection::last_insert_rowid() const {
    return sqlite3_last_insert_rowid(db_);
}

// Counts rows the latest INSERT, UPDATE or DELETE changed directly, without those of triggers or
// cascades; erase_rows takes 0 to mean that no such memory exists.
int64_t Connection::changes() const {
    return sqlite3_changes64(db_);
}

int64_t Connection::total_changes() const {
    return sqlite3_total_changes64(db_);
}

// SQLite turns autocommit off while a transaction is open. A closed or moved-from Connection
// answers false.
bool Connection::in_transaction() const {
    return db_ && sqlite3_get_autocommit(db_) == 0;
}

// Call it right after the failure, before another call on the connection replaces the error.
DbError Connection::last_error() const {
    return DbError{sqlite3_extended_errcode(db_), sqlite3_errmsg(db_)};
}

}  // namespace fennu::core::db
