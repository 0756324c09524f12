/*
 * Brings a library's database up to a target schema version by running one numbered script per
 * version. Each script runs in its own transaction together with its version number, so a failure
 * leaves the database at the last version that was completed. Before the first script an existing
 * library is exported, under the same key, to a file beside it that carries the old version in its
 * name. list_backups finds these files by that name, and the clean-up by count and by age both
 * rely on its newest-first order or its filtering.
 */
#include "fennu/core/migrations.hpp"

#include <sqlite3.h>
#include <sys/stat.h>

#include <algorithm>
#include <charconv>
#include <optional>
#include <string>

#include "fennu/base/hex.hpp"
#include "fennu/base/log.hpp"
#include "fennu/base/secret.hpp"
#include "fennu/base/strcat.hpp"
#include "store/schema_scripts.hpp"

namespace fennu::core {

using base::cat;
using base::Clock;
using base::IoError;
using base::SecretBuffer;
using base::to_hex_secret;
namespace log = base::log;

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kTarget = "fennu_core::db";
constexpr std::string_view kBackupInfix = ".bak-v";

// "+12", "-3" and "7" parse; anything else (empty, trailing text, overflow) does not.
std::optional<int64_t> parse_backup_version(std::string_view rest) {
    // from_chars refuses a leading plus, so it is removed here; the digit check keeps "+-3" from
    // passing as -3.
    if (!rest.empty() && rest.front() == '+') {
        rest.remove_prefix(1);
        if (rest.empty() || rest.front() < '0' || rest.front() > '9') return std::nullopt;
    }
    if (rest.empty()) return std::nullopt;
    int64_t value = 0;
    auto [end, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), value);
    // Parsing must reach the end of the text, so a neighbour such as "7-journal" is not taken for
    // backup 7.
    if (ec != std::errc() || end != rest.data() + rest.size()) return std::nullopt;
    return value;
}

// For a database named "a.db" at version 3 this gives "a.db.bak-v3" in the same folder.
fs::path backup_path(const fs::path& db_path, int64_t version) {
    return db_path.parent_path() / cat(db_path.filename().string(), kBackupInfix, version);
}

std::expected<void, IoError> backup_database(db::Connection& conn, const fs::path& db_path,
                                             std::span<const uint8_t> db_key, int64_t version,
                                             base::Env& env) {
    // A file left from an earlier try at this version would make the export fail on tables that
    // already exist.
    fs::path target = backup_path(db_path, version);
    (void)env.remove(target);

    // SQLCipher takes hex digits inside x'...' as the raw key instead of deriving one from a
    // passphrase. The text is bound as a secret, so the key does not become part of the SQL.
    SecretBuffer key_text;
    key_text.append("x'");
    key_text.append(to_hex_secret(db_key).span());
    key_text.append("'");
    {
        auto attach = conn.prepare("ATTACH DATABASE ?1 AS backup KEY ?2");
        if (!attach) return std::unexpected(IoError::other(attach.error().message));
        attach->bind(1, target.string()).bind_secret(2, key_text);
        if (auto r = attach->run(); !r) return std::unexpected(IoError::other(r.error().message));
    }

    auto exported = conn.execute_batch("SELECT sqlcipher_export('backup');");
    // sqlcipher_export does not copy user_version. Left at 0, a restored backup would be taken for
    // a new database and run through the scripts from the first.
    if (exported) {
        exported = conn.execute_batch(cat("PRAGMA backup.user_version = ", version, ";"));
    }
    // Detached even when the export failed, or the connection would keep the file open under the
    // name "backup". The partial file is removed only after a successful detach.
    auto detached = conn.execute_batch("DETACH DATABASE backup;");
    if (!exported) {
        if (detached) (void)env.remove(target);
        return std::unexpected(IoError::other(exported.error().message));
    }
    if (!detached) return std::unexpected(IoError::other(detached.error().message));

    if (::chmod(target.c_str(), 0600) != 0)
        return std::unexpected(IoError::from_errno(errno, "set backup permissions"));

    auto backups = list_backups(db_path, env);
    // The list is sorted by version, highest first, so indexes 0 and 1 stay: of versions 5, 4 and
    // 3, only 3 is removed.
    for (std::size_t i = 2; i < backups.size(); ++i) (void)env.remove(backups[i]);

    log::info(kTarget, "backed up the library before updating it",
              {{"version", std::to_string(version)}});
    return {};
}

// SQLite has no statement to change a CHECK constraint in place, so the stored table definition is
// edited as text. Runs inside the transaction of apply_script, which rolls the edits back on an
// error.
Result<void> widen_checks(db::Connection& conn, int64_t version) {
    auto schema_version = conn.query_int64("PRAGMA schema_version");
    if (!schema_version) return fail(schema_version.error());
    if (auto r = conn.execute_batch("PRAGMA writable_schema = ON;"); !r) return fail(r.error());
    for (const auto& entry : schema::kWidenedChecks) {
        if (entry.version != version) continue;
        auto stmt = conn.prepare(
            "UPDATE sqlite_schema SET sql = replace(sql, ?2, ?3) WHERE type = 'table' AND name = "
            "?1 "
            "AND instr(sql, ?2) > 0");
        if (!stmt) return fail(stmt.error());
        stmt->bind(1, entry.table).bind(2, entry.from).bind(3, entry.to);
        if (auto r = stmt->run(); !r) return fail(r.error());
        // Zero changed rows mean that the table or the expected text is not there; going on would
        // record a version whose constraint was never widened.
        if (conn.changes() != 1) {
            return fail(IoError::other(
                cat("schema migration ", version, ": constraint on ", entry.table, " not found")));
        }
    }
    // A new schema_version, 42 after 41 for example, makes connections drop their cached schema
    // and read the edited definition.
    if (auto r = conn.execute_batch(cat("PRAGMA schema_version = ", *schema_version + 1, ";")); !r)
        return fail(r.error());
    if (auto r = conn.execute_batch("PRAGMA writable_schema = OFF;"); !r) return fail(r.error());
    auto check = conn.query_text("PRAGMA integrity_check");
    if (!check) return fail(check.error());
    if (*check != std::optional<std::string>("ok"))
        return fail(IoError::other(cat("schema migration ", version, ": integrity check failed")));
    return {};
}

// The script for version 1 is at index 0. The script, the widened checks and user_version commit
// together, so the number never runs ahead of the schema.
Result<void> apply_script(db::Connection& conn, int64_t version) {
    if (auto r = conn.execute_batch("BEGIN DEFERRED;"); !r) return fail(r.error());
    Result<void> step = [&]() -> Result<void> {
        if (auto r = conn.execute_batch(schema::kScripts[static_cast<std::size_t>(version - 1)]);
            !r)
            return fail(r.error());
        for (const auto& entry : schema::kWidenedChecks) {
            if (entry.version == version) {
                if (auto r = widen_checks(conn, version); !r) return r;
                // One call handles all entries of this version, so the search ends at the first
                // match.
                break;
            }
        }
        if (auto r = conn.execute_batch(cat("PRAGMA user_version = ", version, ";")); !r)
            return fail(r.error());
        if (auto r = conn.execute_batch("COMMIT;"); !r) return fail(r.error());
        return {};
    }();
    if (!step) {
        // SQLite ends the transaction by itself on some errors, and a failed COMMIT can leave it
        // open, so the state is asked first. The error returned is that of the step, not of the
        // rollback.
        if (conn.in_transaction()) (void)conn.execute_batch("ROLLBACK;");
        return step;
    }
    log::info(kTarget, "applied schema migration", {{"version", std::to_string(version)}});
    return {};
}

}  // namespace

namespace detail {

Result<void> migrate_schema_to(db::Connection& conn, const fs::path& db_path,
                               std::span<const uint8_t> db_key, int64_t target, base::Env& env) {
    auto version = conn.query_int64("PRAGMA user_version");
    if (!version) return fail(version.error());
    if (*version > kSchemaVersion)
        return fail(LibraryError::schema_too_new(*version, kSchemaVersion));
    // A count of applied scripts is never negative: no program wrote this header.
    if (*version < 0) return fail(LibraryError::Kind::LibraryDamaged);

    // A database at version 0 has no library to save yet, and one at the current version needs no
    // update. A failed backup is logged and does not stop the migration.
    if (*version >= 1 && *version < kSchemaVersion) {
        if (auto r = backup_database(conn, db_path, db_key, *version, env); !r) {
            log::error(kTarget, "could not back up the library before updating it",
                       {{"error", r.error().message}});
        }
    }
    // From version 3 to target 5 this runs scripts 4 and 5; at or above the target it runs none.
    for (int64_t v = *version + 1; v <= target; ++v) {
        if (auto r = apply_script(conn, v); !r) return r;
    }
    return {};
}

}  // namespace detail

Result<void> migrate_schema(db::Connection& conn, const fs::path& db_path,
                            std::span<const uint8_t> db_key, base::Env& env) {
    return detail::migrate_schema_to(conn, db_path, db_key, kSchemaVersion, env);
}

// Highest version first. A folder that cannot be listed gives an empty result, the same as one
// without backups.
std::vector<fs::path> list_backups(const fs::path& db_path, base::Env& env) {
    fs::path folder = db_path.parent_path();
    std::string name = db_path.filename().string();
    if (name.empty()) return {};
    // A bare file name has no parent path; its backups are looked for in the current folder.
    if (folder.empty()) folder = ".";
    std::string prefix = name + std::string(kBackupInfix);

    std::vector<std::pair<int64_t, fs::path>> found;
    auto names = env.list(folder);
    if (!names) return {};
    for (const std::string& entry : *names) {
        if (entry.size() <= prefix.size() || !entry.starts_with(prefix)) continue;
        if (auto v = parse_backup_version(std::string_view(entry).substr(prefix.size())))
            found.emplace_back(*v, folder / entry);
    }
    // Compared as numbers, so version 10 comes before 9, which sorting by name would reverse.
    std::stable_sort(found.begin(), found.end(),
                     [](const auto& a, const auto& b) { return a.first > b.first; });
    std::vector<fs::path> out;
    out.reserve(found.size());
    for (auto& [v, p] : found) out.push_back(std::move(p));
    return out;
}

// Age is taken from the file's modification time, and only a backup strictly older than the limit
// goes. Files that cannot be examined are kept, and a failed removal is ignored.
void prune_backups(const fs::path& db_path, const Clock& clock, base::Env& env) {
    const __int128 now_ns = static_cast<__int128>(clock.now_ms()) * 1'000'000;
    const __int128 max_age_ns = static_cast<__int128>(kBackupMaxAgeSeconds) * 1'000'000'000;
    for (const auto& backup : list_backups(db_path, env)) {
        auto status = env.stat(backup);
        if (!status) continue;
        const __int128 modified_ns = status->modified_ns;
        // A time in the future, as after the clock was set back, says nothing about age, so the
        // backup stays.
        if (modified_ns > now_ns) continue;
        if (now_ns - modified_ns > max_age_ns) (void)env.remove(backup);
    }
}

}  // namespace fennu::core
