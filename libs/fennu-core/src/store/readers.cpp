#include "fennu/core/readers.hpp"

#include <sqlite3.h>

#include <string>

#include "fennu/base/log.hpp"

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
    if (owner_) owner_->pass_ended(serial_);
}

Readers::Pass Readers::enter() {
    std::unique_lock lock(mutex_);
    reads_changed_.wait(lock, [&] { return holds_ == 0; });
    ++passes_out_;
    return Pass(shared_from_this(), ++passes_given_);
}

void Readers::pass_ended(uint64_t serial) {
    base::Env* env = nullptr;
    {
        std::lock_guard lock(mutex_);
        --passes_out_;
        if (!log_pending_) return;
        if (serial <= log_older_than_ && older_passes_out_ > 0) --older_passes_out_;
        // A hold already out is a truncation on its way, which settles the log.
        if (older_passes_out_ > 0 || holds_ > 0 || emptying_ || closed_) return;
        emptying_ = true;
        env = log_env_;
    }
    empty_log(*env);
}

bool Readers::hold_reads(std::chrono::milliseconds wait, base::Env& env) {
    // Polled on the seam's clock, so that tests can move it.
    constexpr auto kPoll = std::chrono::milliseconds(2);
    {
        std::lock_guard lock(mutex_);
        ++holds_;
        if (passes_out_ == 0) return true;
    }
    const auto deadline = env.monotonic_now() + wait;
    while (env.monotonic_now() < deadline) {
        env.sleep_for(kPoll);
        std::lock_guard lock(mutex_);
        if (passes_out_ == 0) return true;
    }
    return false;
}

void Readers::let_in() {
    {
        std::lock_guard lock(mutex_);
        if (holds_ > 0) --holds_;
        if (holds_ > 0) return;
    }
    reads_changed_.notify_all();
}

void Readers::truncate_log_after_reads(base::Env& env) {
    {
        std::lock_guard lock(mutex_);
        if (closed_) return;
        ++log_requests_;
        log_pending_ = true;
        log_env_ = &env;
        // Every pass out may have begun before the deletion.
        log_older_than_ = passes_given_;
        older_passes_out_ = passes_out_;
        if (older_passes_out_ > 0 || emptying_) return;
        emptying_ = true;
    }
    empty_log(env);
}

void Readers::log_truncated() {
    std::lock_guard lock(mutex_);
    log_pending_ = false;
}

void Readers::empty_log(base::Env& env) {
    while (true) {
        uint64_t requests = 0;
        {
            std::lock_guard lock(mutex_);
            requests = log_requests_;
        }
        int rc = SQLITE_BUSY;
        if (hold_reads(kLogDrainWait, env)) rc = truncate_on_own_connection();
        let_in();
        std::lock_guard lock(mutex_);
        emptying_ = false;
        if (closed_) {
            checkpointer_.reset();
            return;
        }
        if (rc != SQLITE_OK) {
            // Tried again once the reads out now have ended, or at the next one's end.
            log_older_than_ = passes_given_;
            older_passes_out_ = passes_out_;
            base::log::warn("fennu_core::db", "the write-ahead log could not be emptied yet",
                            {{"error", sqlite3_errstr(rc)}});
            return;
        }
        if (log_requests_ == requests) {
            log_pending_ = false;
            return;
        }
        // A deletion asked for meanwhile may have come after the checkpoint.
        if (!log_pending_ || older_passes_out_ > 0 || holds_ > 0) return;
        emptying_ = true;
    }
}

int Readers::truncate_on_own_connection() {
    if (!checkpointer_) {
        auto conn = db::Connection::open(path_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX);
        if (!conn) return conn.error().code;
        if (auto r = conn->apply_raw_key(db_key_.span()); !r) return r.error().code;
        // Reads the schema with the key, and finds the log.
        if (auto r = conn->query_int64("SELECT count(*) FROM sqlite_master"); !r)
            return r.error().code;
        checkpointer_ = std::make_unique<db::Connection>(std::move(*conn));
    }
    sqlite3* db = checkpointer_->raw();
    sqlite3_busy_timeout(db, kLogLockWaitMs);
    return sqlite3_wal_checkpoint_v2(db, "main", SQLITE_CHECKPOINT_TRUNCATE, nullptr, nullptr);
}

void Readers::close() {
    std::vector<std::unique_ptr<db::Connection>> closing;
    std::unique_ptr<db::Connection> checkpointer;
    std::lock_guard lock(mutex_);
    closed_ = true;
    log_pending_ = false;
    closing.swap(idle_);
    if (!emptying_) checkpointer = std::move(checkpointer_);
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
