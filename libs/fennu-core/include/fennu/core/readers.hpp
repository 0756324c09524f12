#pragma once
// Read-only connections to the library's database beside the one it writes through: searches
// read on them without the application's library lock, as WAL lets readers run beside the
// writer. Each connection serves one thread at a time.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <filesystem>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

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
        explicit Pass(std::shared_ptr<Readers> owner) : owner_(std::move(owner)) {}
        Pass(Pass&&) noexcept = default;
        Pass& operator=(Pass&&) = delete;
        ~Pass();

      private:
        std::shared_ptr<Readers> owner_;
    };

    // Waits while the writer holds new reads back.
    [[nodiscard]] Pass enter();

    // The writer's side: holds new reads back and waits up to `wait` for the passes out to end;
    // true when none is. Reads stay held back until let_in().
    bool hold_reads(std::chrono::milliseconds wait);
    void let_in();

    // Closes the idle connections and those leased as they come back; nothing is opened after.
    void close();

  private:
    void give_back(std::unique_ptr<db::Connection> conn);

    std::filesystem::path path_;
    base::SecretBuffer db_key_;
    std::mutex mutex_;
    std::vector<std::unique_ptr<db::Connection>> idle_;
    bool closed_ = false;
    std::condition_variable reads_changed_;
    std::size_t passes_out_ = 0;
    bool reads_held_ = false;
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
