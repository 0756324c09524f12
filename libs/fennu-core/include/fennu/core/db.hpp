#pragma once
// A thin layer over SQLCipher: connections, statements with bound parameters only, and the
// per-connection cache of prepared statements.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "fennu/base/secret.hpp"
#include "fennu/core/error.hpp"

struct sqlite3;
struct sqlite3_stmt;

namespace fennu::core::db {

class StatementCache;

class Statement {
  public:
    Statement() = default;
    ~Statement();
    Statement(Statement&& other) noexcept;
    Statement& operator=(Statement&& other) noexcept;
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;

    // Parameters are 1-based. A failed bind is reported by the next step().
    Statement& bind(int index, int64_t value);
    Statement& bind(int index, int value) { return bind(index, static_cast<int64_t>(value)); }
    Statement& bind(int index, double value);
    Statement& bind(int index, std::string_view text);
    Statement& bind(int index, const char* text) { return bind(index, std::string_view(text)); }
    Statement& bind(int index, const std::string& text) {
        return bind(index, std::string_view(text));
    }
    Statement& bind_blob(int index, std::span<const uint8_t> bytes);
    // Binds a secret without SQLite copying it into memory it frees unwiped. The buffer must
    // outlive the statement's execution.
    Statement& bind_secret(int index, const base::SecretBuffer& secret);
    Statement& bind_null(int index);
    template <typename T>
    Statement& bind(int index, const std::optional<T>& value) {
        return value ? bind(index, *value) : bind_null(index);
    }

    // True while a row is available.
    [[nodiscard]] std::expected<bool, DbError> step();
    // Steps to the end, ignoring rows.
    [[nodiscard]] std::expected<void, DbError> run();
    // Resets so the statement can run again with new bindings.
    void reset();
    // Steps to the end, calling `on_row()` at each row; resets after, and on a failure.
    template <typename OnRow>
    [[nodiscard]] std::expected<void, DbError> each_row(OnRow&& on_row) {
        while (true) {
            auto row = step();
            if (!row) {
                reset();
                return std::unexpected(row.error());
            }
            if (!*row) break;
            on_row();
        }
        reset();
        return {};
    }

    int column_count() const;
    bool is_null(int column) const;
    int64_t column_int64(int column) const;
    double column_double(int column) const;
    std::string column_text(int column) const;
    std::optional<std::string> column_optional_text(int column) const;
    std::optional<int64_t> column_optional_int64(int column) const;
    std::span<const uint8_t> column_blob(int column) const;

    sqlite3_stmt* raw() const { return stmt_; }

  private:
    friend class Connection;
    Statement(sqlite3_stmt* stmt, StatementCache* cache, std::string key);
    void release();

    sqlite3_stmt* stmt_ = nullptr;
    StatementCache* cache_ = nullptr;  // set when the statement goes back to a cache
    std::string cache_key_;
    int bind_error_ = 0;
};

class Connection {
  public:
    static constexpr int kStatementCacheCapacity = 16;

    Connection() = default;
    ~Connection();
    Connection(Connection&& other) noexcept;
    Connection& operator=(Connection&& other) noexcept;
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    // flags are SQLite's open flags.
    [[nodiscard]] static std::expected<Connection, DbError> open(const std::filesystem::path& path,
                                                                 int flags);

    // Applies a raw 32-byte SQLCipher key; the key text is wiped after use.
    [[nodiscard]] std::expected<void, DbError> apply_raw_key(std::span<const uint8_t> key);

    [[nodiscard]] std::expected<void, DbError> execute_batch(std::string_view sql);
    [[nodiscard]] std::expected<Statement, DbError> prepare(std::string_view sql);
    // From the connection's cache of prepared statements (least recently used goes first).
    [[nodiscard]] std::expected<Statement, DbError> prepare_cached(std::string_view sql);

    // Runs a query expected to give one row and reads its first column.
    [[nodiscard]] std::expected<int64_t, DbError> query_int64(std::string_view sql);
    [[nodiscard]] std::expected<std::optional<std::string>, DbError> query_text(
        std::string_view sql);

    int64_t last_insert_rowid() const;
    int64_t changes() const;
    // Rows changed through this connection since it was opened.
    int64_t total_changes() const;
    bool in_transaction() const;
    bool is_open() const { return db_ != nullptr; }
    sqlite3* raw() const { return db_; }

    DbError last_error() const;

    void close();

  private:
    explicit Connection(sqlite3* db);

    sqlite3* db_ = nullptr;
    std::unique_ptr<StatementCache> cache_;
};

DbError error_from(sqlite3* db, int rc);

// SQLite's primary result codes that callers tell apart.
inline constexpr int kNotADatabase = 26;  // SQLITE_NOTADB

}  // namespace fennu::core::db
