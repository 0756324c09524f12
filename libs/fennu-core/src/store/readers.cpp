#include "fennu/core/readers.hpp"

#include <sqlite3.h>

#include <string>

namespace fennu::core {

Readers::Readers(std::filesystem::path path, base::SecretBuffer db_key)
    : path_(std::move(path)), db_key_(std::move(db_key)) {}

Readers::Lease::~Lease() {
    if (owner_ && conn_) owner_->give_back(std::move(conn_));
}

Result<Readers::Lease> Readers::take() {
    {
        std::lock_guard lock(mutex_);
        if (closed_) return fail(DbError{SQLITE_MISUSE, "the library is closed"});
        if (!idle_.empty()) {
            auto conn = std::move(idle_.back());
            idle_.pop_back();
            return Lease(shared_from_this(), std::move(conn));
        }
    }
    auto conn = db::Connection::open(path_, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX);
    if (!conn) return fail(conn.error());
    // Keyed exactly as the writer's connection is.
    if (auto r = conn->apply_raw_key(db_key_.span()); !r) return fail(r.error());
    // The word index's terms with their instances, which the word search reads to learn whether a
    // prefix starts any term but one; made after temp_store (setting it drops temp tables) and
    // before the connection is held to reading.
    if (auto r = conn->execute_batch(
            "PRAGMA temp_store = MEMORY;"
            "PRAGMA busy_timeout = 5000;"
            "PRAGMA cache_size = -" +
            std::to_string(kCacheKiB) +
            ";"
            "CREATE VIRTUAL TABLE temp.chunks_fts_instances USING fts5vocab(main, 'chunks_fts', "
            "'instance');"
            "PRAGMA query_only = ON;");
        !r)
        return fail(r.error());
    return Lease(shared_from_this(), std::make_unique<db::Connection>(std::move(*conn)));
}

void Readers::give_back(std::unique_ptr<db::Connection> conn) {
    std::lock_guard lock(mutex_);
    if (closed_ || idle_.size() >= kMaxIdle) return;  // closed here, outside the pool
    idle_.push_back(std::move(conn));
}

Readers::Pass::~Pass() {
    if (!owner_) return;
    std::lock_guard lock(owner_->mutex_);
    if (--owner_->passes_out_ == 0) owner_->reads_changed_.notify_all();
}

Readers::Pass Readers::enter() {
    std::unique_lock lock(mutex_);
    reads_changed_.wait(lock, [&] { return !reads_held_; });
    ++passes_out_;
    return Pass(shared_from_this());
}

bool Readers::hold_reads(std::chrono::milliseconds wait) {
    std::unique_lock lock(mutex_);
    reads_held_ = true;
    return reads_changed_.wait_for(lock, wait, [&] { return passes_out_ == 0; });
}

void Readers::let_in() {
    {
        std::lock_guard lock(mutex_);
        reads_held_ = false;
    }
    reads_changed_.notify_all();
}

void Readers::close() {
    std::vector<std::unique_ptr<db::Connection>> closing;
    std::lock_guard lock(mutex_);
    closed_ = true;
    closing.swap(idle_);
}

Result<ReadSnapshot> ReadSnapshot::begin(db::Connection& conn) {
    if (auto r = conn.execute_batch("BEGIN"); !r) return fail(r.error());
    return ReadSnapshot(&conn);
}

Result<ReadSnapshot> ReadSnapshot::begin(Readers::Lease& lease) {
    auto pass = lease.owner().enter();
    if (auto r = lease.conn().execute_batch("BEGIN"); !r) return fail(r.error());
    return ReadSnapshot(&lease.conn(), std::move(pass));
}

void SharedView::Free::operator()(sqlite3_snapshot* s) const {
    sqlite3_snapshot_free(s);
}

Result<SharedView> SharedView::of(db::Connection& conn) {
    sqlite3_snapshot* snapshot = nullptr;
    if (int rc = sqlite3_snapshot_get(conn.raw(), "main", &snapshot); rc != SQLITE_OK)
        return fail(DbError{rc, sqlite3_errstr(rc)});
    return SharedView(snapshot);
}

Result<ReadSnapshot> ReadSnapshot::begin(db::Connection& conn, const SharedView& view) {
    if (auto r = conn.execute_batch("BEGIN"); !r) return fail(r.error());
    ReadSnapshot read(&conn);  // ends the transaction on failure too
    if (int rc = sqlite3_snapshot_open(conn.raw(), "main", view.get()); rc != SQLITE_OK)
        return fail(DbError{rc, sqlite3_errstr(rc)});
    return read;
}

ReadSnapshot::~ReadSnapshot() {
    // Ending a read transaction changes nothing: an error leaves nothing to undo.
    if (conn_ && conn_->in_transaction()) (void)conn_->execute_batch("COMMIT");
}

}  // namespace fennu::core
