/*
 * Keeps the library's small persistent state in the settings and audit_events tables, and has
 * helpers to empty the write-ahead log and to measure counts and folder sizes. The excluded apps
 * pass through the plain key and value functions as lines of tab-separated text, so whatever
 * enters that list is first checked or cleaned of the characters that separate fields and lines.
 * Adding an app loads the whole list, changes it in memory and writes it all back in one
 * transaction. Feature switches skip that path and are read with a single query. Database errors
 * travel back to the caller in the Result.
 */
#include "fennu/core/settings.hpp"

#include <sqlite3.h>
#include <unicode/locid.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <chrono>
#include <map>

#include "fennu/base/clock.hpp"
#include "fennu/base/env.hpp"
#include "fennu/base/utf8.hpp"
#include "fennu/core/library.hpp"
#include "fennu/core/readers.hpp"
#include "store/transaction.hpp"
#include "store/writer_waits.hpp"

namespace fennu::core {

using base::system_clock;
namespace utf8 = base::utf8;

// A key without a row is a success holding an empty optional, apart from both a database error and
// a stored empty string. load_excluded_apps depends on that difference.
Result<std::optional<std::string>> get_setting(Library& library, std::string_view key) {
    auto stmt = library.conn().prepare("SELECT value FROM settings WHERE key = ?1");
    if (!stmt) return fail(stmt.error());
    stmt->bind(1, key);
    auto row = stmt->step();
    if (!row) return fail(row.error());
    if (!*row) return std::optional<std::string>{};
    return std::optional<std::string>{stmt->column_text(0)};
}

// Inserts or overwrites in one statement, and opens no transaction itself, so a caller can group
// several writes in its own.
Result<void> set_setting(Library& library, std::string_view key, std::string_view value) {
    auto stmt = library.conn().prepare(
        "INSERT INTO settings (key, value) VALUES (?1, ?2)\n"
        "             ON CONFLICT (key) DO UPDATE SET value = excluded.value");
    if (!stmt) return fail(stmt.error());
    stmt->bind(1, key).bind(2, value);
    if (auto r = stmt->run(); !r) return fail(r.error());
    return {};
}

// These names become part of stored setting keys. Renaming one would orphan a saved "off" row, and
// the feature would no longer be switched off by it.
std::string_view feature_name(Feature feature) {
    switch (feature) {
        case Feature::Meaning:
            return "meaning";
        case Feature::Visual:
            return "visual";
        case Feature::Rerank:
            return "rerank";
        case Feature::Speech:
            return "speech";
        case Feature::Answers:
            return "answers";
        case Feature::ImageText:
            return "image_text";
        case Feature::Sounds:
            return "sounds";
        case Feature::Places:
            return "places";
    }
    // Reached only by a value outside the enum. With no default case, compilers can warn about an
    // enumerator that was left out.
    return "meaning";
}

// Searches by way of feature_name, so the spelling lives in one place. The match is
// case-sensitive, and a feature absent from kFeatures is not found.
std::optional<Feature> feature_from_name(std::string_view name) {
    for (Feature f : kFeatures)
        if (feature_name(f) == name) return f;
    return std::nullopt;
}

// Feature::ImageText gives "feature.image_text". The prefix must stay the one that
// load_feature_switches selects with LIKE.
std::string feature_key(Feature feature) {
    return "feature." + std::string(feature_name(feature));
}

Result<FeatureSwitches> load_feature_switches(Library& library) {
    return load_feature_switches(library.conn());
}

// Fetches the stored switches in one pass, then looks up each known feature. Rows for unknown
// features are read but have no effect, and a missing row leaves the default.
Result<FeatureSwitches> load_feature_switches(db::Connection& conn) {
    auto stmt = conn.prepare_cached("SELECT key, value FROM settings WHERE key LIKE 'feature.%'");
    if (!stmt) return fail(stmt.error());
    std::map<std::string, std::string, std::less<>> values;
    while (true) {
        auto row = stmt->step();
        if (!row) return fail(row.error());
        if (!*row) break;
        values.emplace(stmt->column_text(0), stmt->column_text(1));
    }
    FeatureSwitches switches;
    for (Feature f : kFeatures) {
        auto it = values.find(feature_key(f));
        // Only exactly "off" switches a feature off.
        if (it != values.end() && it->second == "off") switches.set_off(f);
    }
    return switches;
}

std::vector<ExcludedApp> default_excluded_apps() {
    return {{"org.keepassxc.KeePassXC", "KeePassXC"},
            {"org.gnome.seahorse.Application", "Passwords and Keys"}};
}

// The limit is 255 bytes, not characters. Tabs and newlines fall under the control characters
// refused here, which keeps the stored list parseable.
bool is_valid_bundle_id(std::string_view id) {
    if (id.empty() || id.size() > 255) return false;
    // The id is one field of one line of the stored list, the stem of a file name, and text.
    const bool fits = std::none_of(id.begin(), id.end(), [](char c) {
        // Without the cast, a signed char would make the bytes of non-ASCII UTF-8 negative, and
        // they would count as control characters.
        return static_cast<unsigned char>(c) < 0x20 || c == 0x7f || c == '/';
    });
    // Lossy decoding replaces malformed bytes, so the result equals the input only if it was valid
    // UTF-8.
    return fits && utf8::decode_lossy(id) == id;
}

// Drops control characters, the 0x80 to 0x9f range included, and keeps at most kMaxAppNameChars
// code points: "Key\tPass" becomes "KeyPass". Trimming comes last, so leading spaces use up part
// of the limit. The result can be empty.
std::string clean_app_name(std::string_view text) {
    std::string kept;
    std::size_t count = 0;
    for (std::size_t pos = 0; pos < text.size() && count < kMaxAppNameChars;) {
        char32_t c = utf8::next(text, pos);
        if (c < 0x20 || c == 0x7f || (c >= 0x80 && c <= 0x9f)) continue;
        utf8::append(kept, c);
        ++count;
    }
    return std::string(utf8::trim(kept));
}

namespace {

// Calls `line` with each line, without its line end.
template <typename F>
void for_each_line(std::string_view text, F line) {
    // "a\n\nb\n" yields "a", an empty line and "b": the final newline starts no further line.
    while (!text.empty()) {
        const std::size_t nl = text.find('\n');
        std::string_view one = text.substr(0, nl);
        if (!one.empty() && one.back() == '\r') one.remove_suffix(1);
        line(one);
        if (nl == std::string_view::npos) break;
        text.remove_prefix(nl + 1);
    }
}

// The text before the first tab, the rest put in `rest`; none without a tab.
std::optional<std::string_view> first_field(std::string_view& rest) {
    // Without a tab `rest` stays as it was, so a second call on the same text fails too.
    const std::size_t tab = rest.find('\t');
    if (tab == std::string_view::npos) return std::nullopt;
    const std::string_view field = rest.substr(0, tab);
    rest.remove_prefix(tab + 1);
    return field;
}

// A window name as it may be stored: the value is one field of one line.
std::string window_name(std::string_view text) {
    // An overlong name, or one with a control character, is dropped whole rather than cut, as a
    // shortened name would no longer equal the window's own.
    if (text.size() > 255) return {};
    for (const char c : text)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return {};
    return std::string(text);
}

}  // namespace

// Joins two settings by app id: one holds id and name, the other id, window class and executable.
// Lines that do not parse are skipped, not reported as errors.
Result<std::vector<ExcludedApp>> load_excluded_apps(Library& library) {
    auto value = get_setting(library, kExcludedAppsKey);
    if (!value) return fail(value.error());
    // Only a list that was never saved gets the defaults. A saved empty one stays empty, so
    // removing the last app does not bring them back.
    if (!*value) return default_excluded_apps();
    std::vector<ExcludedApp> apps;
    for_each_line(**value, [&](std::string_view line) {
        // first_field has already moved `line` past the tab, so what remains is the name.
        if (auto id = first_field(line); id && is_valid_bundle_id(*id))
            apps.push_back({std::string(*id), clean_app_name(line)});
    });
    auto windows = get_setting(library, kExcludedAppWindowsKey);
    if (!windows) return fail(windows.error());
    for_each_line(windows->value_or(""), [&](std::string_view line) {
        const auto id = first_field(line);
        const auto wm_class = first_field(line);
        // This covers a missing id as well, since a line without a first tab gives no second field
        // either.
        if (!wm_class) return;
        for (ExcludedApp& app : apps) {
            if (app.bundle_id != *id) continue;
            app.startup_wm_class = window_name(*wm_class);
            app.executable = window_name(line);
        }
    });
    return apps;
}

// Joins the fields as given, so the ids must hold no tab and no field a newline; exclude_app sees
// to that for the app it adds.
Result<void> save_excluded_apps(Library& library, const std::vector<ExcludedApp>& apps) {
    std::string value, windows;
    for (std::size_t i = 0; i < apps.size(); ++i) {
        const ExcludedApp& app = apps[i];
        if (i) value += '\n';
        value += app.bundle_id;
        value += '\t';
        value += app.name;
        if (app.startup_wm_class.empty() && app.executable.empty()) continue;
        // Tests the text, not the index, because earlier apps may have had no window names and
        // written no line here.
        if (!windows.empty()) windows += '\n';
        windows += app.bundle_id;
        windows += '\t';
        windows += app.startup_wm_class;
        windows += '\t';
        windows += app.executable;
    }
    // Both settings change together, so window names never describe a different list. The second
    // is written even when empty, which clears names saved before.
    auto txn = Transaction::begin(library.conn());
    if (!txn) return fail(txn.error());
    if (auto r = set_setting(library, kExcludedAppsKey, value); !r) return r;
    if (auto r = set_setting(library, kExcludedAppWindowsKey, windows); !r) return r;
    if (auto r = txn->commit(); !r) return fail(r.error());
    return {};
}

namespace {

// The root locale keeps the order independent of the user's language: "I" becomes "i" even under
// Turkish rules.
std::string lower(const std::string& text) {
    std::string out;
    icu::UnicodeString::fromUTF8(text).toLower(icu::Locale::getRoot()).toUTF8String(out);
    return out;
}

}  // namespace

// Duplicates are looked for before the size limit, so an app already in a full list is reported as
// AlreadyListed. On a library with no saved list, the first addition also stores the defaults.
Result<ExcludeOutcome> exclude_app(Library& library, ExcludedApp app) {
    if (!is_valid_bundle_id(app.bundle_id)) return ExcludeOutcome::BadId;
    auto apps = load_excluded_apps(library);
    if (!apps) return fail(apps.error());
    for (const auto& listed : *apps)
        if (listed.bundle_id == app.bundle_id) return ExcludeOutcome::AlreadyListed;
    if (apps->size() >= kMaxExcludedApps) return ExcludeOutcome::ListFull;

    app.name = clean_app_name(app.name);
    if (app.name.empty()) app.name = app.bundle_id;
    app.startup_wm_class = window_name(app.startup_wm_class);
    app.executable = window_name(app.executable);
    apps->push_back(std::move(app));
    // Sorts by name without regard to case. Being stable, it leaves equal names in their saved
    // order, with the new app last among them.
    std::stable_sort(apps->begin(), apps->end(), [](const ExcludedApp& a, const ExcludedApp& b) {
        return lower(a.name) < lower(b.name);
    });
    if (auto r = save_excluded_apps(library, *apps); !r) return fail(r.error());
    return ExcludeOutcome::Added;
}

Result<ExcludeOutcome> exclude_app(Library& library, std::string_view bundle_id,
                                   std::string_view name) {
    return exclude_app(library, ExcludedApp{std::string(bundle_id), std::string(name)});
}

// The names are stored in audit_events, and library_created_at matches "library_created" as
// literal text, so a rename would separate old rows from new.
std::string_view audit_event_name(AuditEvent event) {
    switch (event) {
        case AuditEvent::LibraryCreated:
            return "library_created";
        case AuditEvent::LibraryOpened:
            return "library_opened";
        case AuditEvent::MemoryCreated:
            return "memory_created";
        case AuditEvent::MemoryExported:
            return "memory_exported";
        case AuditEvent::MemoryOpenedCopy:
            return "memory_opened_copy";
        case AuditEvent::MemoryForgotten:
            return "memory_forgotten";
        case AuditEvent::FolderWatched:
            return "folder_watched";
        case AuditEvent::FolderUnwatched:
            return "folder_unwatched";
        case AuditEvent::PrivacyOn:
            return "privacy_on";
        case AuditEvent::PrivacyOff:
            return "privacy_off";
        case AuditEvent::LibraryExported:
            return "library_exported";
        case AuditEvent::RecoverySet:
            return "recovery_set";
        case AuditEvent::LibraryRestored:
            return "library_restored";
        case AuditEvent::RecordingDeleted:
            return "recording_deleted";
        case AuditEvent::ChatDeleted:
            return "chat_deleted";
        case AuditEvent::AllChatsDeleted:
            return "all_chats_deleted";
    }
    return "library_opened";
}

Result<void> insert_audit_event(Library& library, AuditEvent event) {
    auto stmt = library.conn().prepare("INSERT INTO audit_events (at, event) VALUES (?1, ?2)");
    if (!stmt) return fail(stmt.error());
    stmt->bind(1, system_clock().now_ms()).bind(2, audit_event_name(event));
    if (auto r = stmt->run(); !r) return fail(r.error());
    return {};
}

// The comparison is 0 for a creation event and 1 for others, so a creation row sorts first
// whatever its id. The time is in milliseconds.
Result<int64_t> library_created_at(Library& library) {
    // Rows are never removed: the first is the creation's, or the earliest kept.
    auto at = library.conn().query_int64(
        "SELECT at FROM audit_events ORDER BY event <> 'library_created', id LIMIT 1");
    if (!at) return fail(at.error());
    return *at;
}

// The memory_id column has no foreign key, so an event can name a memory already deleted and
// outlives it.
Result<void> insert_memory_audit_event(db::Connection& conn, AuditEvent event,
                                       std::string_view memory_id) {
    auto stmt = conn.prepare("INSERT INTO audit_events (at, event, memory_id) VALUES (?1, ?2, ?3)");
    if (!stmt) return fail(stmt.error());
    stmt->bind(1, system_clock().now_ms()).bind(2, audit_event_name(event)).bind(3, memory_id);
    if (auto r = stmt->run(); !r) return fail(r.error());
    return {};
}

Result<void> insert_memory_audit_event(Library& library, AuditEvent event,
                                       std::string_view memory_id) {
    return insert_memory_audit_event(library.conn(), event, memory_id);
}

Result<void> checkpoint_wal(db::Connection& conn) {
    auto stmt = conn.prepare("PRAGMA wal_checkpoint(TRUNCATE)");
    if (!stmt) return fail(stmt.error());
    auto row = stmt->step();
    if (!row) return fail(row.error());
    if (!*row) return fail(DbError{101, "query returned no rows"});
    // The first column says whether a reader kept the checkpoint from finishing: the log and the
    // database file then still hold what was deleted.
    if (stmt->column_int64(0) != 0)
        return fail(DbError{SQLITE_BUSY, "the write-ahead log is still being read"});
    return {};
}

// Success means the log was emptied or the work was handed to the reader pool. The pool keeps a
// pointer to the environment, which must outlive that work.
Result<void> checkpoint_wal(Library& library) {
    sqlite3* db = library.conn().raw();
    Readers& readers = *library.readers();
    const int rc = truncate_log_with_reads_held(readers, db, "main", Readers::kLogDrainWait,
                                                Readers::kLogLockWaitMs, library.env());
    if (rc == SQLITE_OK) return {};
    // The low byte is the primary code: SQLITE_BUSY_SNAPSHOT, 517, reduces to 5, which is
    // SQLITE_BUSY.
    if ((rc & 0xff) != SQLITE_BUSY) return fail(DbError{rc, sqlite3_errmsg(db)});
    // The deletion is committed: a search begun before it keeps its pages until it ends, and
    // the pool empties the log then rather than this waiting with the library locked.
    readers.truncate_log_after_reads(library.env());
    return {};
}

// Expects the type's text in column 0 and its count in column 1, and passes over types it does not
// know. An error and the end of the rows both give an empty result.
std::optional<std::pair<SourceType, int64_t>> next_source_type_count(db::Statement& rows) {
    while (true) {
        auto row = rows.step();
        if (!row) return std::nullopt;  // SQLite cannot step past a failed row
        if (!*row) return std::nullopt;
        if (auto type = source_type_from_text(rows.column_text(0)))
            return std::pair{*type, rows.column_int64(1)};
    }
}

namespace {

// Adds up file lengths, not disk blocks. A folder that cannot be listed counts as 0, as does an
// entry gone before its lstat, so the total may fall short but never fails.
uint64_t folder_size_at(base::Env& env, const std::filesystem::path& folder, int depth) {
    if (depth > 8) return 0;
    auto names = env.list(folder);
    if (!names) return 0;
    uint64_t total = 0;
    for (const std::string& name : *names) {
        const auto path = folder / name;
        // Links are not followed: what they point at is counted where it lives, if at all.
        auto status = env.lstat(path);
        if (!status) continue;
        if (status->type == base::FileStat::Type::Folder)
            total += folder_size_at(env, path, depth + 1);
        else if (status->type == base::FileStat::Type::Regular)
            total += status->size;
    }
    return total;
}

}  // namespace

// `depth` is the level to start from: at 0 nine levels are counted, at 8 only the files directly
// in the folder.
uint64_t folder_size(const std::filesystem::path& folder, int depth, base::Env& env) {
    return folder_size_at(env, folder, depth);
}

}  // namespace fennu::core
