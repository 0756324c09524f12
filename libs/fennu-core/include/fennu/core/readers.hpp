#pragma once
// Read-only connections to the library's database beside the one it writes through: searches
// read on them without the application's library lock, as WAL lets readers run beside the
// writer. Each connection serves one thread at a time.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "fennu/base/env.hpp"
#include "fennu/base/secret.hpp"
#include "fennu/core/db.hpp"
#include "fennu/core/error.hpp"

struct sqlite3_snapshot;

namespace fennu::core {

class Readers : public std::enable_shared_from_this<Readers> {
  public:
    // Connections kept open between searches; more are opened while more are in use.
    static constexpr std::size_t kMaxIdle = 8;
    // Each connection's page cache: a search reads far more than the writer's default 2 MiB.
    static constexpr int kCacheKiB = 32 * 1024;

    Readers(std::filesystem::path path, base::SecretBuffer db_key);

    // One connection for the caller alone; it goes back to the pool when the lease ends.
    class Lease {
      public:
        Lease(std::shared_ptr<Readers> owner, std::unique_ptr<db::Connection> conn)
            : owner_(std::move(owner)), conn_(std::move(conn)) {}
        Lease(Lease&&) noexcept = default;
        Lease& operator=(Lease&&) noexcept = default;
        ~Lease();
        db::Connection& conn() { return *conn_; }
        Readers& owner() { return *owner_; }

      private:
        std::shared_ptr<Readers> owner_;
        std::unique_ptr<db::Connection> conn_;
    };

    // Opens a connection when none is idle. Fails once the pool is closed.
    [[nodiscard]] Result<Lease> take();

    // One search's leave to read, held over its read transactions on any of the connections. The
    // write-ahead log can only start over at a moment when no read transaction is open, and
    // overlapping searches would otherwise never leave one.
    class Pass {
      public:
        Pass() = default;  // none
        Pass(std::shared_ptr<Readers> owner, uint64_t serial)
            : owner_(std::move(owner)), serial_(serial) {}
        Pass(Pass&&) noexcept = default;
        Pass& operator=(Pass&&) = delete;
        ~Pass();

      private:
        std::shared_ptr<Readers> owner_;
        uint64_t serial_ = 0;  // the order in which the passes were given
    };

    // Waits while the writer holds new reads back.
    [[nodiscard]] Pass enter();

    // The writer's side: holds new reads back and waits up to `wait`, on `env`'s clock, for the
    // passes out to end; true when none is. Reads stay held back until let_in(). Holds may
    // overlap: reads come in again after the last.
    bool hold_reads(std::chrono::milliseconds wait, base::Env& env);
    void let_in();

    // After a deletion that a pass out kept from being emptied out of the write-ahead log: the log
    // is emptied as soon as every pass out now has ended, on the thread giving the last one back,
    // so that the writer need not wait with the library locked. `env` (for the wait for reads)
    // must outlive the pool. At once when no pass is out.
    void truncate_log_after_reads(base::Env& env);
    // The log was emptied whole: nothing is left to empty.
    void log_truncated();

    // Closes the idle connections and those leased as they come back; nothing is opened after.
    void close();

    // How long emptying the log waits for the passes out, then for SQLite's locks (a read outside
    // a pass, the writer's transaction).
    static constexpr std::chrono::milliseconds kLogDrainWait{750};
    static constexpr int kLogLockWaitMs = 250;

  private:
    void give_back(std::unique_ptr<db::Connection> conn);
    void pass_ended(uint64_t serial);
    // Holds reads, waits for them and truncates the log on a connection of its own; with
    // `emptying_` set.
    void empty_log(base::Env& env);
    int truncate_on_own_connection();

    std::filesystem::path path_;
    base::SecretBuffer db_key_;
    std::mutex mutex_;
    std::vector<std::unique_ptr<db::Connection>> idle_;
    bool closed_ = false;
    std::condition_variable reads_changed_;
    std::size_t passes_out_ = 0;
    uint64_t passes_given_ = 0;
    std::size_t holds_ = 0;
    // A log still to be emptied: after the passes up to `log_older_than_` (of which
    // `older_passes_out_` are still out) have ended.
    bool log_pending_ = false;
    uint64_t log_older_than_ = 0;
    std::size_t older_passes_out_ = 0;
    uint64_t log_requests_ = 0;
    base::Env* log_env_ = nullptr;
    bool emptying_ = false;
    // Writable, for the checkpoint alone; touched only by the thread emptying the log.
    std::unique_ptr<db::Connection> checkpointer_;
};

// What one connection's open read transaction sees, for others to read the same: the parts of a
// search that run on several connections then agree with each other whatever is written meanwhile.
class SharedView {
  public:
    // Of `conn`'s read transaction, which must have begun and read. Only `conn`'s thread may call
    // this; the view may then be used on any.
    [[nodiscard]] static Result<SharedView> of(db::Connection& conn);

    sqlite3_snapshot* get() const { return snapshot_.get(); }

  private:
    struct Free {
        void operator()(sqlite3_snapshot* s) const;
    };
    explicit SharedView(sqlite3_snapshot* s) : snapshot_(s) {}
    std::unique_ptr<sqlite3_snapshot, Free> snapshot_;
};

// One read transaction over a search's statements on a connection: one snapshot, and the file
// locks taken once instead of for every statement. Ends as it goes.
class ReadSnapshot {
  public:
    [[nodiscard]] static Result<ReadSnapshot> begin(db::Connection& conn);
    // A search's first, on a connection of the pool: it holds the search's pass (Readers::enter)
    // until it ends, and the search's other transactions join it through a SharedView.
    [[nodiscard]] static Result<ReadSnapshot> begin(Readers::Lease& lease);
    // One that reads what `view` does. The view's own connection must keep its transaction open
    // until this one has begun.
    [[nodiscard]] static Result<ReadSnapshot> begin(db::Connection& conn, const SharedView& view);
    ReadSnapshot(ReadSnapshot&& other) noexcept
        : conn_(std::exchange(other.conn_, nullptr)), pass_(std::move(other.pass_)) {}
    ReadSnapshot& operator=(ReadSnapshot&&) = delete;
    ~ReadSnapshot();

  private:
    explicit ReadSnapshot(db::Connection* conn) : conn_(conn) {}
    ReadSnapshot(db::Connection* conn, Readers::Pass pass) : conn_(conn), pass_(std::move(pass)) {}
    db::Connection* conn_;
    Readers::Pass pass_;  // given back after the transaction ends
};

}  // namespace fennu::core
