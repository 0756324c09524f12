#pragma once
// One write transaction on the library's connection, rolled back unless committed.

#include <utility>

#include "fennu/core/db.hpp"
#include "fennu/core/error.hpp"

namespace fennu::core {

class Transaction {
  public:
    [[nodiscard]] static Result<Transaction> begin(db::Connection& conn) {
        if (auto r = conn.execute_batch("BEGIN DEFERRED"); !r) return fail(r.error());
        return Transaction(conn);
    }
    Transaction(Transaction&& other) noexcept : conn_(std::exchange(other.conn_, nullptr)) {}
    Transaction& operator=(Transaction&&) = delete;
    ~Transaction() { rollback(); }

    // A failed commit leaves the transaction to be rolled back.
    [[nodiscard]] Result<void> commit() {
        if (auto r = conn_->execute_batch("COMMIT"); !r) {
            rollback();
            return fail(r.error());
        }
        conn_ = nullptr;
        return {};
    }

  private:
    explicit Transaction(db::Connection& conn) : conn_(&conn) {}
    void rollback() {
        if (conn_ && conn_->in_transaction()) (void)conn_->execute_batch("ROLLBACK");
        conn_ = nullptr;
    }

    db::Connection* conn_;
};

}  // namespace fennu::core
