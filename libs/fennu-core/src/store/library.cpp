#include "fennu/core/library.hpp"

#include <sqlite3.h>
#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <mutex>

#include "fennu/base/log.hpp"
#include "fennu/core/migrations.hpp"
#include "fennu/core/settings.hpp"
#include "fennu/core/space_reserve.hpp"
#include "meaning/scan_workers.hpp"
#include "store/hkdf.hpp"
#include "store/writer_waits.hpp"

namespace fennu::core {

using base::IoError;
using base::KeyStore;
using base::kMasterKeyAccount;
using base::RandomSource;
using base::SecretBuffer;

namespace fs = std::filesystem;

namespace {

// Part of the library format: a changed label makes existing libraries unreadable.
constexpr std::string_view kDatabaseKeyLabel = "fennu/v1/database";
constexpr std::string_view kAssetKeyLabel = "fennu/v1/assets";
static_assert(kDatabaseKeyLabel.size() == 17 && kAssetKeyLabel.size() == 15);

// The folder and any missing parents; one that exists is kept as it is.
Result<void> make_folders(base::Env& env, const fs::path& folder) {
    auto status = env.stat(folder);
    if (status) {
        if (status->type == base::FileStat::Type::Folder) return {};
        return fail(IoError::from_errno(EEXIST, "create folder"));
    }
    if (status.error().os_error != ENOENT)
        return fail(IoError::from_errno(status.error().os_error, "create folder"));
    const fs::path parent = folder.parent_path();
    if (!parent.empty() && parent != folder) {
        if (auto r = make_folders(env, parent); !r) return r;
    }
    if (auto r = env.create_folder(folder, 0777); !r && r.error().os_error != EEXIST)
        return fail(r.error());
    return {};
}

Result<void> make_private_folder(base::Env& env, const fs::path& folder) {
    if (auto r = make_folders(env, folder); !r) return r;
    if (::chmod(folder.c_str(), 0700) != 0)
        return fail(IoError::from_errno(errno, "set folder permissions"));
    return {};
}

// The assets folder (made by every open) or a backup: an empty database beside either was a
// library and is lost. Without them, its creation was cut short before the first write.
bool library_was_kept(base::Env& env, const fs::path& folder, const fs::path& db_path) {
    return env.stat(folder / kAssetsFolderName).has_value() || !list_backups(db_path, env).empty();
}

// Opening one in-memory database first settles SQLite's process-wide set-up before any real file.
void initialise_sqlite_once() {
    static std::once_flag once;
    std::call_once(once, [] {
        sqlite3* db = nullptr;
        sqlite3_open_v2(
            ":memory:", &db,
            SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX,
            nullptr);
        sqlite3_close_v2(db);
    });
}

// True when the key opens this file: the probe reads the first page.
bool key_opens(const fs::path& path, std::span<const uint8_t> db_key) {
    auto conn = db::Connection::open(path, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX);
    if (!conn) return false;
    if (!conn->apply_raw_key(db_key)) return false;
    return conn->query_int64("SELECT count(*) FROM sqlite_master").has_value();
}

}  // namespace

struct LogBound {
    Readers* readers;
    int64_t limit_bytes = kWriteAheadLogLimit;
    int64_t frame_bytes = 4096 + 24;  // a page and its frame header
    int64_t next_try_bytes = 0;
};

namespace {
int bound_write_ahead_log(void* arg, sqlite3* db, const char* name, int frames);
}  // namespace

Library::Library(fs::path root, db::Connection conn, SecretBuffer master_key, AssetStore assets)
    : root_(std::move(root)),
      conn_(std::move(conn)),
      master_key_(std::move(master_key)),
      readers_(std::make_shared<Readers>(
          root_ / kDatabaseFileName,
          derive_library_key(master_key_.span(), KeyPurpose::DatabaseKey))),
      assets_(std::move(assets)),
      scan_workers_(std::make_unique<ScanWorkers>()),
      log_bound_(std::make_unique<LogBound>(LogBound{readers_.get()})) {
    if (auto page = conn_.query_int64("PRAGMA page_size"); page && *page > 0)
        log_bound_->frame_bytes = *page + 24;
    sqlite3_wal_hook(conn_.raw(), bound_write_ahead_log, log_bound_.get());
}

Library::Library(Library&&) noexcept = default;
Library& Library::operator=(Library&&) noexcept = default;

Library::~Library() {
    if (conn_.raw()) sqlite3_wal_hook(conn_.raw(), nullptr, nullptr);
    if (readers_) readers_->close();
}

Result<void> Library::limit_write_ahead_log(int64_t bytes) {
    if (auto r = conn_.execute_batch("PRAGMA journal_size_limit = " + std::to_string(bytes)); !r)
        return fail(r.error());
    log_bound_->limit_bytes = bytes;
    log_bound_->next_try_bytes = 0;
    return {};
}

SecretBuffer derive_library_key(std::span<const uint8_t> master_key, KeyPurpose purpose) {
    std::string_view label =
        purpose == KeyPurpose::DatabaseKey ? kDatabaseKeyLabel : kAssetKeyLabel;
    return hkdf_sha256({}, master_key,
                       std::span(reinterpret_cast<const uint8_t*>(label.data()), label.size()),
                       kKeySize);
}

Result<std::string> check_cipher_available(db::Connection& conn) {
    auto version = conn.query_text("PRAGMA cipher_version");
    if (!version || !*version || (*version)->empty())
        return fail(LibraryError::Kind::EncryptionUnavailable);
    return std::move(**version);
}

int truncate_log_with_reads_held(Readers& readers, sqlite3* db, const char* schema,
                                 std::chrono::milliseconds drain, int lock_wait_ms,
                                 base::Env& env) {
    int rc = SQLITE_BUSY;
    if (readers.hold_reads(drain, env)) {
        sqlite3_busy_timeout(db, lock_wait_ms);
        rc = sqlite3_wal_checkpoint_v2(db, schema, SQLITE_CHECKPOINT_TRUNCATE, nullptr, nullptr);
        sqlite3_busy_timeout(db, kWriterBusyTimeoutMs);
    }
    readers.let_in();
    if (rc == SQLITE_OK) readers.log_truncated();
    return rc;
}

namespace {

constexpr int kPassiveCheckpointFrames = 1000;  // as SQLite's own automatic checkpoint
// How long the writer waits for the searches reading when it wants the log to start over, and then
// for SQLite's locks (a statement outside a search's read transaction).
constexpr auto kDrainWait = std::chrono::milliseconds(1000);
constexpr int kRestartLockWaitMs = 250;

// Runs after each commit of the writer, that is between its batches of writes. A passive checkpoint
// copies what no reader needs any more; but a log can only start over once no reader holds an old
// snapshot, and searches overlapping all along never leave such a moment: the log grew to hundreds
// of megabytes under twenty searches. So from half its limit the writer holds new searches back,
// waits for those reading to end and truncates the log; held back, a search begins right after,
// on the database file as it is then. When the searches do not end in time, it tries again after
// another eighth of the limit.
int bound_write_ahead_log(void* arg, sqlite3* db, const char* name, int frames) {
    auto& bound = *static_cast<LogBound*>(arg);
    const int64_t bytes = int64_t{frames} * bound.frame_bytes;
    if (bytes < bound.limit_bytes / 2) {
        bound.next_try_bytes = 0;
    } else if (bytes >= bound.next_try_bytes) {
        const int rc = truncate_log_with_reads_held(*bound.readers, db, name, kDrainWait,
                                                    kRestartLockWaitMs, base::Env::real());
        if (rc == SQLITE_OK) return SQLITE_OK;
        bound.next_try_bytes = bytes + bound.limit_bytes / 8;
    }
    if (frames >= kPassiveCheckpointFrames)
        sqlite3_wal_checkpoint_v2(db, name, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
    return SQLITE_OK;
}

}  // namespace

Result<db::Connection> open_connection(const fs::path& path, std::span<const uint8_t> db_key,
                                       base::Env& env) {
    initialise_sqlite_once();
    auto conn = db::Connection::open(
        path, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX);
    if (!conn) return fail(conn.error());
    if (auto r = conn->apply_raw_key(db_key); !r) return fail(r.error());

    if (auto probe = conn->query_int64("SELECT count(*) FROM sqlite_master"); !probe) {
        if ((probe.error().code & 0xff) != db::kNotADatabase) return fail(probe.error());
        for (const auto& backup : list_backups(path, env)) {
            if (key_opens(backup, db_key)) return fail(LibraryError::Kind::LibraryDamaged);
        }
        return fail(LibraryError::Kind::WrongKey);
    }

    if (auto cipher = check_cipher_available(*conn); !cipher) return fail(cipher.error());

    if (auto r = conn->execute_batch("PRAGMA foreign_keys = ON;"
                                     "PRAGMA journal_mode = WAL;"
                                     "PRAGMA synchronous = NORMAL;"
                                     "PRAGMA secure_delete = ON;"
                                     "PRAGMA temp_store = MEMORY;"
                                     "PRAGMA busy_timeout = " +
                                     std::to_string(kWriterBusyTimeoutMs) +
                                     ";"
                                     "PRAGMA journal_size_limit = " +
                                     std::to_string(kWriteAheadLogLimit) + ";");
        !r)
        return fail(r.error());

    if (::chmod(path.c_str(), 0600) != 0)
        return fail(IoError::from_errno(errno, "set database permissions"));

    if (auto r = migrate_schema(*conn, path, db_key, env); !r) return fail(r.error());
    prune_backups(path, env, env);
    return std::move(*conn);
}

namespace {

// What a full disk gives when SQLite cannot make or grow the log or its index, or a folder cannot
// be made; told apart from a failing disk by the room left.
bool short_of_space(const LibraryError& error, const fs::path& folder) {
    bool could_be = false;
    if (const DbError* cause = error.database_cause()) {
        const int code = cause->code & 0xff;
        could_be = code == SQLITE_FULL || code == SQLITE_IOERR || code == SQLITE_CANTOPEN;
    } else if (const IoError* cause = error.io_cause()) {
        could_be = cause->os_error == ENOSPC;
    }
    const auto free = free_disk_bytes(folder);
    return could_be && (!free || *free < kSpaceReserveBytes);
}

// Everything of an open after the key: the connection, the assets folder and the audit row.
Result<Library> open_database(const fs::path& folder, std::span<const uint8_t> master_key,
                              AuditEvent event, base::Env& env) {
    SecretBuffer db_key = derive_library_key(master_key, KeyPurpose::DatabaseKey);
    auto conn = open_connection(folder / kDatabaseFileName, db_key.span(), env);
    if (!conn) return fail(conn.error());

    if (auto r = conn->execute_batch("DELETE FROM removed_vectors;"); !r) return fail(r.error());

    const fs::path assets_folder = folder / kAssetsFolderName;
    if (auto r = make_private_folder(env, assets_folder); !r) return fail(r.error());

    AssetStore assets{assets_folder, derive_library_key(master_key, KeyPurpose::AssetKey), &env};
    Library library(folder, std::move(*conn), SecretBuffer(master_key), std::move(assets));
    if (auto r = insert_audit_event(library, event); !r) return fail(r.error());
    return library;
}

}  // namespace

Result<Library> open_library(const fs::path& folder, KeyStore& key_store, RandomSource& random,
                             base::Env& env) {
    if (auto r = make_private_folder(env, folder); !r) return fail(r.error());
    const fs::path db_path = folder / kDatabaseFileName;
    const auto db_status = env.stat(db_path);
    const bool existed = db_status.has_value();
    // SQLite would take an empty file for a new database.
    const bool emptied = existed && db_status->size == 0;

    SecretBuffer master_key;
    auto stored = key_store.get(kMasterKeyAccount);
    if (!stored) return fail(stored.error());
    if (*stored) {
        if ((*stored)->size() != kKeySize) return fail(LibraryError::Kind::InvalidKey);
        master_key = std::move(**stored);
    } else {
        // A library whose key is lost is never given a new one.
        if (existed) return fail(LibraryError::Kind::KeyMissing);
        SecretBuffer fresh(kKeySize);
        if (!random.fill(fresh.span())) return fail(LibraryError::Kind::Random);
        if (auto r = key_store.put(kMasterKeyAccount, fresh.span()); !r) return fail(r.error());
        auto back = key_store.get(kMasterKeyAccount);
        if (!back) return fail(back.error());
        if (!*back || !(*back)->equals(fresh.span())) return fail(LibraryError::Kind::KeyMissing);
        master_key = std::move(fresh);
    }

    // Refused before anything is written, so the backups stay for a restore.
    if (emptied && library_was_kept(env, folder, db_path))
        return fail(LibraryError::Kind::LibraryDamaged);

    const AuditEvent event =
        existed && !emptied ? AuditEvent::LibraryOpened : AuditEvent::LibraryCreated;
    auto library = open_database(folder, master_key.span(), event, env);
    // A full disk leaves no room for the log and its index beside the database, nor for the
    // open's own writes; the reserve kept for freeing space gives that room, so that the user can
    // still search, forget and export.
    if (!library && short_of_space(library.error(), folder) &&
        env.remove(folder / kSpaceReserveFileName).has_value()) {
        base::log::warn("fennu_core::db", "the disk is full: the library opens on its reserve",
                        {{"error", library.error().message()}});
        return open_database(folder, master_key.span(), event, env);
    }
    if (!library) return library;
    // Without room for it the library still opens; forgetting then frees the memory's files.
    (void)keep_space_reserve(*library);
    return library;
}

Result<LibraryStatus> count_memories(Library& library) {
    LibraryStatus status;
    auto count = library.conn().query_int64("SELECT count(*) FROM memories");
    if (!count) return fail(count.error());
    status.memory_count = *count;
    auto version = library.conn().query_int64("PRAGMA user_version");
    if (!version) return fail(version.error());
    status.schema_version = *version;
    auto cipher = check_cipher_available(library.conn());
    if (!cipher) return fail(cipher.error());
    status.cipher_version = std::move(*cipher);
    return status;
}

}  // namespace fennu::core
