#include "fennu/core/forget.hpp"

#include <sqlite3.h>

#include <optional>

#include "assets/asset_removal.hpp"
#include "fennu/core/library.hpp"
#include "fennu/core/settings.hpp"
#include "fennu/core/space_reserve.hpp"
#include "store/transaction.hpp"
#include "store/writer_waits.hpp"

namespace fennu::core {

namespace {

bool disk_full(const LibraryError& error) {
    const DbError* cause = error.database_cause();
    return cause != nullptr && (cause->code & 0xff) == SQLITE_FULL;
}

// The memory's rows in one transaction; `paths` gets its files' relative paths.
Result<bool> erase_rows(db::Connection& conn, std::string_view memory_id,
                        const std::function<Result<void>(db::Connection&)>& first,
                        std::vector<std::string>& paths) {
    auto tx = Transaction::begin(conn);
    if (!tx) return fail(tx.error());
    if (first)
        if (auto r = first(conn); !r) return fail(r.error());
    auto select = conn.prepare("SELECT relative_path FROM assets WHERE memory_id = ?1");
    if (!select) return fail(select.error());
    select->bind(1, memory_id);
    auto found = collect_relative_paths(*select);
    if (!found) return fail(found.error());
    paths = std::move(*found);

    // The schema's cascades and triggers take the passages with their entries in both word
    // indexes, the vectors (logged for the vector copy), the jobs and the kept-chat citations.
    auto remove = conn.prepare("DELETE FROM memories WHERE id = ?1");
    if (!remove) return fail(remove.error());
    if (auto r = remove->bind(1, memory_id).run(); !r) return fail(r.error());
    if (conn.changes() == 0) return false;
    if (auto r = insert_memory_audit_event(conn, AuditEvent::MemoryForgotten, memory_id); !r)
        return fail(r.error());
    if (auto r = tx->commit(); !r) return fail(r.error());
    return true;
}

}  // namespace

Result<bool> erase_memory(Library& library, std::string_view memory_id) {
    return erase_memory(library, memory_id, {});
}

Result<bool> erase_memory(Library& library, std::string_view memory_id,
                          const std::function<Result<void>(db::Connection&)>& first) {
    auto& conn = library.conn();
    std::vector<std::string> paths;
    auto erased = erase_rows(conn, memory_id, first, paths);
    // Forgetting is how the user frees space, so a full disk must not stop it: the reserve makes
    // the room. The memory's own files cannot: removed before a retry that failed too, they would
    // leave the memory listed without its original.
    // Lent until the forget is done: new content written meanwhile must not take it back.
    std::optional<SpaceReserveLoan> loan;
    if (!erased && disk_full(erased.error())) {
        loan.emplace(library);
        if (loan->freed()) erased = erase_rows(conn, memory_id, first, paths);
    }
    if (!erased) return fail(erased.error());
    if (!*erased) return false;
    // Only now that the rows are gone for good: a rolled-back forget must still find its files.
    remove_asset_files(library.assets(), paths, "fennu_core::forget",
                       "could not remove a forgotten file");
    if (auto r = checkpoint_wal(library); !r) return fail(r.error());
    loan.reset();
    (void)keep_space_reserve(library);
    return true;
}

}  // namespace fennu::core
