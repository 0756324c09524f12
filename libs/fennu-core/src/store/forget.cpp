#include "fennu/core/forget.hpp"

#include "assets/asset_removal.hpp"
#include "fennu/core/library.hpp"
#include "fennu/core/settings.hpp"
#include "store/transaction.hpp"

namespace fennu::core {

Result<bool> erase_memory(Library& library, std::string_view memory_id) {
    auto& conn = library.conn();
    std::vector<std::string> paths;
    {
        auto tx = Transaction::begin(conn);
        if (!tx) return fail(tx.error());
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
    }
    // Only now that the rows are gone for good: a rolled-back forget must still find its files.
    remove_asset_files(library.assets(), paths, "fennu_core::forget",
                       "could not remove a forgotten file");
    if (auto r = checkpoint_wal(conn); !r) return fail(r.error());
    return true;
}

}  // namespace fennu::core
