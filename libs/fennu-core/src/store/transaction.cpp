#include "store/transaction.hpp"

namespace fennu::core {

// Immediate: the write lock is taken at the start, where the connection's busy handler waits for
// it. A transaction that read first and wanted the lock only then failed at once while a search's
// connection held it for a moment.
std::expected<Transaction, DbError> Transaction::begin(db::Connection& conn) {
    if (auto r = conn.execute_batch("BEGIN IMMEDIATE"); !r) return std::unexpected(r.error());
    return Transaction(conn);
}

std::expected<void, DbError> Transaction::commit() {
    if (!conn_) return {};
    if (auto r = conn_->execute_batch("COMMIT"); !r) return std::unexpected(r.error());
    conn_ = nullptr;
    return {};
}

void Transaction::rollback() {
    if (!conn_) return;
    // A failed COMMIT may already have ended the transaction.
    if (conn_->in_transaction()) (void)conn_->execute_batch("ROLLBACK");
    conn_ = nullptr;
}

}  // namespace fennu::core
