/*
 * Keeps the records of watched folders and their files, and links each file to the memory made
 * from it. Unwatching and replacing a file both go through drop_file_record, which decides whether
 * the memory is erased along with the record. A folder under removal is marked by a settings key:
 * while the key exists the folder moves from list_watched_folders to folders_being_removed, and
 * drop_watched_folder ends that state by deleting folder and key together. A folder can also give
 * up the private copies made for it while its memories stay.
 */
#include "fennu/core/watched_folders.hpp"

#include <unistd.h>

#include <functional>

#include "assets/asset_removal.hpp"
#include "fennu/base/uuid.hpp"
#include "fennu/core/forget.hpp"
#include "fennu/core/library.hpp"
#include "fennu/core/settings.hpp"
#include "store/transaction.hpp"
#include "store/writer_waits.hpp"

namespace fennu::core {

using base::Clock;
using base::new_uuid;
using base::RandomSource;

// An empty path_ means there is nothing to remove. The result is discarded because a destructor
// cannot return it.
FileRemovalGuard::~FileRemovalGuard() {
    if (!path_.empty()) (void)env_->remove(path_);
}

Result<std::string> insert_watched_folder(Library& library, std::span<const uint8_t> bookmark,
                                          std::string_view name, const Clock& clock,
                                          RandomSource& random) {
    auto id = new_uuid(random);
    if (!id) return fail(LibraryError::Kind::Random);
    // keep_copy is not named here, so a new folder starts with the column's default.
    auto stmt = library.conn().prepare(
        "INSERT INTO watched_folders (id, bookmark, name, added_at) VALUES (?1, ?2, ?3, ?4)");
    if (!stmt) return fail(stmt.error());
    stmt->bind(1, *id).bind_blob(2, bookmark).bind(3, name).bind(4, clock.now_ms());
    if (auto r = stmt->run(); !r) return fail(r.error());
    if (auto r = insert_audit_event(library, AuditEvent::FolderWatched); !r) return fail(r.error());
    return std::move(*id);
}

// Oldest first. A folder with id f1 is hidden as soon as the key 'watch.removing.f1' exists,
// whatever its value, so a removal under way does not show the folder as still watched.
Result<std::vector<WatchedFolder>> list_watched_folders(Library& library) {
    auto stmt = library.conn().prepare(
        "SELECT id, name, bookmark, keep_copy FROM watched_folders AS f WHERE NOT EXISTS "
        "(SELECT 1 FROM settings WHERE key = 'watch.removing.' || f.id) ORDER BY added_at");
    if (!stmt) return fail(stmt.error());
    std::vector<WatchedFolder> folders;
    while (true) {
        auto row = stmt->step();
        if (!row) return fail(row.error());
        if (!*row) break;
        // The bytes are copied while this row is current: SQLite may release a column's blob at
        // the next step.
        const auto bookmark = stmt->column_blob(2);
        folders.push_back(WatchedFolder{stmt->column_text(0),
                                        stmt->column_text(1),
                                        {bookmark.begin(), bookmark.end()},
                                        stmt->column_int64(3) != 0});
    }
    return folders;
}

namespace {

// The LEFT JOIN keeps files that have no memory; for those the comparison is NULL and ifnull turns
// it into 0. The last column is therefore 1 only for a memory that exists and has no stored copy.
// The text ends inside its WHERE clause so that watched_file_of can append a condition on the
// path.
constexpr std::string_view kWatchedFileRows =
    "SELECT f.path, f.size, f.modified, f.memory_id, ifnull(m.stored_copy = 0, 0) "
    "FROM watched_files AS f LEFT JOIN memories AS m ON m.id = f.memory_id "
    "WHERE f.folder_id = ?1";

// Reads by index, so it must follow the column order of kWatchedFileRows. Column 0, the path, is
// left to the caller.
WatchedFile watched_file_at(db::Statement& stmt) {
    return WatchedFile{stmt.column_int64(1), stmt.column_int64(2), stmt.column_optional_text(3),
                       stmt.column_int64(4) != 0};
}

}  // namespace

// Loads the folder's records in one query, keyed by path, so a caller can look up many files
// without a query for each.
Result<std::unordered_map<std::string, WatchedFile>> watched_files_of_folder(
    Library& library, std::string_view folder_id) {
    auto stmt = library.conn().prepare(kWatchedFileRows);
    if (!stmt) return fail(stmt.error());
    stmt->bind(1, folder_id);
    std::unordered_map<std::string, WatchedFile> files;
    while (true) {
        auto row = stmt->step();
        if (!row) return fail(row.error());
        if (!*row) break;
        files.insert_or_assign(stmt->column_text(0), watched_file_at(*stmt));
    }
    return files;
}

// An empty optional means there is no record, which is different from an error. One step is
// enough, since folder and path together are unique, as the upsert in record_watched_file
// requires.
Result<std::optional<WatchedFile>> watched_file_of(Library& library, std::string_view folder_id,
                                                   std::string_view path) {
    auto stmt = library.conn().prepare(std::string(kWatchedFileRows) + " AND f.path = ?2");
    if (!stmt) return fail(stmt.error());
    stmt->bind(1, folder_id).bind(2, path);
    auto row = stmt->step();
    if (!row) return fail(row.error());
    std::optional<WatchedFile> file;
    if (*row) file = watched_file_at(*stmt);
    stmt->reset();
    return file;
}

namespace {

// Drops one file's record and erases its memory when nothing else needs it; `before_erase` runs
// just before the erase, in its transaction, and the erased memory's id is given back. When the
// erase is refused, the record stays too.
Result<std::optional<std::string>> drop_file_record(
    Library& library, std::string_view folder_id, std::string_view path, bool drop_owned_copy,
    const std::function<Result<void>(db::Connection&, const std::string&)>& before_erase) {
    auto& conn = library.conn();
    std::optional<std::string> memory_id;
    bool owns_copy = false;
    // A record that cannot be read is treated as absent: the row is still dropped below.
    if (auto select = conn.prepare(
            "SELECT memory_id, owns_copy FROM watched_files WHERE folder_id = ?1 AND path = ?2")) {
        select->bind(1, folder_id).bind(2, path);
        if (auto row = select->step(); row && *row) {
            memory_id = select->column_optional_text(0);
            owns_copy = select->column_int64(1) != 0;
        }
    }
    // Takes the connection as a parameter because it runs both on its own and inside the
    // transaction of erase_memory.
    auto drop_record = [&](db::Connection& c) -> Result<void> {
        auto remove = c.prepare("DELETE FROM watched_files WHERE folder_id = ?1 AND path = ?2");
        if (!remove) return fail(remove.error());
        if (auto r = remove->bind(1, folder_id).bind(2, path).run(); !r) return fail(r.error());
        return {};
    };

    // Stays false when no memory is linked or its usage query gives no row; then only the record
    // goes.
    bool erase = false;
    if (memory_id) {
        // The first column is 1 when the memory has no stored copy, and 0 also when the memory is
        // gone. The second counts the other records of the same memory, in this folder or another,
        // leaving out the one being dropped.
        auto usage = conn.prepare(
            "SELECT ifnull((SELECT stored_copy = 0 FROM memories WHERE id = ?1), 0), "
            "(SELECT COUNT(*) FROM watched_files WHERE memory_id = ?1 "
            "AND NOT (folder_id = ?2 AND path = ?3))");
        if (!usage) return fail(usage.error());
        usage->bind(1, *memory_id).bind(2, folder_id).bind(3, path);
        auto row = usage->step();
        if (!row) return fail(row.error());
        if (*row) {
            // If two files share a memory, dropping one finds other_files = 1 and the memory
            // stays. For the last file, a memory without a stored copy goes; one with a copy goes
            // only if this record owns the copy and the caller asked for that.
            const bool in_place = usage->column_int64(0) != 0;
            const int64_t other_files = usage->column_int64(1);
            // A memory the user also added by hand, or whose copy was made for another folder,
            // stays.
            erase = other_files == 0 && (in_place || (drop_owned_copy && owns_copy));
        }
        // Ends the read before the writes that follow on the same connection.
        usage->reset();
    }
    if (!erase) {
        if (auto r = drop_record(conn); !r) return fail(r.error());
        return std::optional<std::string>();
    }
    // Here memory_id is set, since erase can only become true inside the branch that checked it.
    // An error from the record's deletion or from before_erase is passed back through the
    // callback, so the record does not go without the memory.
    auto erased = erase_memory(library, *memory_id, [&](db::Connection& c) -> Result<void> {
        if (auto r = drop_record(c); !r) return r;
        if (before_erase) return before_erase(c, *memory_id);
        return {};
    });
    if (!erased) return fail(erased.error());
    if (!*erased) {
        // Gone meanwhile: the record goes alone.
        if (auto r = drop_record(conn); !r) return fail(r.error());
        return std::optional<std::string>();
    }
    return memory_id;
}

}  // namespace

// With drop_owned_copy false, a memory that has a stored copy outlives its file, while one without
// a copy is still erased with its last record.
Result<void> unwatch_file(Library& library, std::string_view folder_id, std::string_view path,
                          bool drop_owned_copy) {
    auto dropped = drop_file_record(library, folder_id, path, drop_owned_copy, {});
    if (!dropped) return fail(dropped.error());
    return {};
}

// Clears the way for a file's new memory and returns the old memory's id if it was erased. Without
// a replacement the old memory may be erased too, but the result is empty. The old record is
// deleted and no new one is written, so record_watched_file has to follow to link the path to the
// replacement.
Result<std::optional<std::string>> replace_watched_file(
    Library& library, std::string_view folder_id, std::string_view path,
    std::optional<std::string_view> replacement) {
    auto& conn = library.conn();
    auto select =
        conn.prepare("SELECT memory_id FROM watched_files WHERE folder_id = ?1 AND path = ?2");
    if (!select) return fail(select.error());
    select->bind(1, folder_id).bind(2, path);
    auto row = select->step();
    if (!row) return fail(row.error());
    std::optional<std::string> recorded;
    if (*row) recorded = select->column_optional_text(0);
    select->reset();

    // The file already points at this memory, so going on could erase the very memory that is
    // meant to stay. The record is left untouched as well.
    if (recorded && replacement && *recorded == *replacement) return std::optional<std::string>();
    // Answers that cited the old version keep their sources on the new one, but only when the
    // old version goes: a memory that stays keeps what cited it.
    std::function<Result<void>(db::Connection&, const std::string&)> move_citations;
    // Left empty without a replacement, which drop_file_record takes as nothing to run. The lambda
    // holds references to this call's arguments and must not outlive it.
    if (replacement)
        move_citations = [&](db::Connection& c, const std::string& old_id) -> Result<void> {
            auto move = c.prepare("UPDATE turn_sources SET memory_id = ?2 WHERE memory_id = ?1");
            if (!move) return fail(move.error());
            if (auto r = move->bind(1, old_id).bind(2, *replacement).run(); !r)
                return fail(r.error());
            return {};
        };
    // The true lets a copy made for this file's old version go with it, where unwatch_file leaves
    // that choice to its caller.
    auto erased = drop_file_record(library, folder_id, path, true, move_citations);
    if (!erased) return fail(erased.error());
    if (!replacement) return std::optional<std::string>();
    return std::move(*erased);
}

// A second record for the same folder and path overwrites the first, including its memory_id. The
// former memory is not erased here, so when the content changed, replace_watched_file has to run
// first, while the old link can still be read.
Result<void> record_watched_file(Library& library, const WatchedFileRecord& record) {
    auto stmt = library.conn().prepare_cached(
        "INSERT INTO watched_files (folder_id, path, size, modified, memory_id, owns_copy)\n"
        "             VALUES (?1, ?2, ?3, ?4, ?5, ?6)\n"
        "             ON CONFLICT (folder_id, path) DO UPDATE\n"
        "             SET size = excluded.size, modified = excluded.modified,\n"
        "                 memory_id = excluded.memory_id, owns_copy = excluded.owns_copy");
    if (!stmt) return fail(stmt.error());
    stmt->bind(1, record.folder_id)
        .bind(2, record.path)
        .bind(3, record.size)
        .bind(4, record.modified)
        .bind(5, record.memory_id)
        .bind(6, record.owns_copy ? 1 : 0);
    if (auto r = stmt->run(); !r) return fail(r.error());
    return {};
}

// Three answers besides an error: true, false, and empty when no folder has this id.
Result<std::optional<bool>> watched_folder_keep_copy(Library& library, std::string_view folder_id) {
    auto stmt =
        library.conn().prepare_cached("SELECT keep_copy FROM watched_folders WHERE id = ?1");
    if (!stmt) return fail(stmt.error());
    stmt->bind(1, folder_id);
    auto row = stmt->step();
    if (!row) return fail(row.error());
    std::optional<bool> keep_copy;
    if (*row) keep_copy = stmt->column_int64(0) != 0;
    // The cached statement outlives this call, so it is reset to end its read.
    stmt->reset();
    return keep_copy;
}

// Gives false when no folder has this id. SQLite counts matched rows, so setting the value a
// folder already has still gives true. Copies made earlier are not touched; release_owned_copies
// deals with those.
Result<bool> set_watched_folder_keep_copy(Library& library, std::string_view folder_id, bool on) {
    auto stmt = library.conn().prepare("UPDATE watched_folders SET keep_copy = ?2 WHERE id = ?1");
    if (!stmt) return fail(stmt.error());
    if (auto r = stmt->bind(1, folder_id).bind(2, on ? 1 : 0).run(); !r) return fail(r.error());
    // Must come straight after the update, as changes() reports on the latest write of the
    // connection.
    return library.conn().changes() > 0;
}

// Deletes the private copies made for this folder but keeps their memories. Memories without a
// source_bookmark are passed over, because the copy would be their only link to the content here.
// The rows change in one transaction, and the files follow after it.
Result<void> release_owned_copies(Library& library, std::string_view folder_id) {
    auto& conn = library.conn();
    std::vector<std::string> paths;
    bool released = false;
    {
        auto tx = Transaction::begin(conn);
        if (!tx) return fail(tx.error());
        // A memory with two records in this folder is listed twice; the second pass finds no asset
        // rows left and repeats the update without effect.
        auto owned = conn.prepare(
            "SELECT f.memory_id FROM watched_files f JOIN memories m ON m.id = f.memory_id\n"
            "                 WHERE f.folder_id = ?1 AND f.owns_copy = 1 AND m.stored_copy = 1\n"
            "                   AND m.source_bookmark IS NOT NULL");
        if (!owned) return fail(owned.error());
        owned->bind(1, folder_id);
        // The ids are gathered before the writing loop, because that loop changes stored_copy,
        // which this query filters on.
        std::vector<std::string> ids;
        while (true) {
            auto row = owned->step();
            if (!row) return fail(row.error());
            if (!*row) break;
            ids.push_back(owned->column_text(0));
        }
        // Taken from the ids and not from the paths, so the log is checkpointed even if no asset
        // row turned up.
        released = !ids.empty();
        for (const std::string& id : ids) {
            auto select = conn.prepare(
                "SELECT relative_path FROM assets WHERE memory_id = ?1 AND role = 'original'");
            if (!select) return fail(select.error());
            select->bind(1, id);
            auto found = collect_relative_paths(*select);
            if (!found) return fail(found.error());
            paths.insert(paths.end(), found->begin(), found->end());
            auto drop =
                conn.prepare("DELETE FROM assets WHERE memory_id = ?1 AND role = 'original'");
            if (!drop) return fail(drop.error());
            if (auto r = drop->bind(1, id).run(); !r) return fail(r.error());
            auto mark = conn.prepare("UPDATE memories SET stored_copy = 0 WHERE id = ?1");
            if (!mark) return fail(mark.error());
            if (auto r = mark->bind(1, id).run(); !r) return fail(r.error());
        }
        // Covers the whole folder, including records whose memory was passed over above. From here
        // on drop_file_record no longer erases such a memory for its copy, while a released one
        // now counts as having no stored copy and goes with its last record.
        auto clear = conn.prepare("UPDATE watched_files SET owns_copy = 0 WHERE folder_id = ?1");
        if (!clear) return fail(clear.error());
        if (auto r = clear->bind(1, folder_id).run(); !r) return fail(r.error());
        // The files wait for this commit, so a failure up to here leaves both rows and copies in
        // place.
        if (auto r = tx->commit(); !r) return fail(r.error());
    }
    remove_asset_files(library.assets(), paths, "fennu_core::watch",
                       "could not remove a released copy");
    // The copies' wrapped keys went with their rows: out of the log too, as a forget's.
    if (!released) return {};
    return checkpoint_wal(library);
}

// Gives some path of the folder, in no promised order, or empty when none is left. To work through
// a folder, drop the returned file with unwatch_file before asking again; otherwise the same path
// may come back.
Result<std::optional<std::string>> next_watched_file(Library& library, std::string_view folder_id) {
    auto stmt =
        library.conn().prepare("SELECT path FROM watched_files WHERE folder_id = ?1 LIMIT ?2");
    if (!stmt) return fail(stmt.error());
    stmt->bind(1, folder_id).bind(2, int64_t{1});
    auto row = stmt->step();
    if (!row) return fail(row.error());
    if (!*row) return std::optional<std::string>();
    return std::optional<std::string>(stmt->column_text(0));
}

// Ends a removal. Folder and key go in one transaction, because a key deleted alone would bring
// the folder back into list_watched_folders. No memory is erased here, so the folder's files have
// to be dropped beforehand.
Result<void> drop_watched_folder(Library& library, std::string_view folder_id) {
    auto& conn = library.conn();
    auto tx = Transaction::begin(conn);
    if (!tx) return fail(tx.error());
    auto folder = conn.prepare("DELETE FROM watched_folders WHERE id = ?1");
    if (!folder) return fail(folder.error());
    if (auto r = folder->bind(1, folder_id).run(); !r) return fail(r.error());
    auto tombstone = conn.prepare("DELETE FROM settings WHERE key = ?1");
    if (!tombstone) return fail(tombstone.error());
    // The prefix must equal the 'watch.removing.' written out in the two listing queries, or the
    // key would be left behind.
    const std::string key = std::string(kWatchRemovingPrefix) + std::string(folder_id);
    if (auto r = tombstone->bind(1, key).run(); !r) return fail(r.error());
    if (auto r = insert_audit_event(library, AuditEvent::FolderUnwatched); !r)
        return fail(r.error());
    if (auto r = tx->commit(); !r) return fail(r.error());
    return {};
}

// The counterpart of list_watched_folders, oldest first. The key stays until drop_watched_folder
// commits, so a removal that was interrupted is still found here and can be taken up again. A key
// whose folder row is gone gives no result.
Result<std::vector<std::string>> folders_being_removed(Library& library) {
    auto stmt = library.conn().prepare(
        "SELECT f.id FROM watched_folders AS f JOIN settings AS s "
        "ON s.key = 'watch.removing.' || f.id ORDER BY f.added_at");
    if (!stmt) return fail(stmt.error());
    std::vector<std::string> ids;
    while (true) {
        auto row = stmt->step();
        if (!row) return fail(row.error());
        if (!*row) break;
        ids.push_back(stmt->column_text(0));
    }
    return ids;
}

}  // namespace fennu::core
