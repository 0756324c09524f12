#pragma once
// A write transaction on the library's connection that rolls back unless it was committed.

#include <expected>

#include "fennu/core/db.hpp"

namespace fennu::core {

class Transaction {
  public:
    // "BEGIN DEFERRED".
    [[nodiscard]] static std::expected<Transaction, DbError> begin(db::Connection& conn);

    Transaction(Transaction&& other) noexcept : conn_(other.conn_) { other.conn_ = nullptr; }
    Transaction& operator=(Transaction&&) = delete;
    Transaction(const Transaction&) = delete;
    Transaction& operator=(const Transaction&) = delete;
    ~Transaction() { rollback(); }

    // After a failed commit the transaction is rolled back when the guard is released.
    [[nodiscard]] std::expected<void, DbError> commit();
    void rollback();

  private:
    explicit Transaction(db::Connection& conn) : conn_(&conn) {}
    db::Connection* conn_;
};

}  // namespace fennu::core
