/*
 * Gathers the library's facts as JSON, tells whether indexing holds back for the battery, and sets
 * a library's files aside. The facts come in two stages: folder walks without the lock, then
 * queries under it. A failed lock or main query turns the whole answer into the bare "unavailable"
 * form. Setting aside works on paths alone and uses no application state.
 */
#include <sys/stat.h>

#include <array>
#include <charconv>
#include <chrono>
#include <cmath>
#include <ctime>

#include "fennu/base/strcat.hpp"

#include "fennu/core/jobs.hpp"
#include "fennu/core/library.hpp"
#include "fennu/core/migrations.hpp"
#include "fennu/core/pattern_search.hpp"
#include "fennu/core/rck1_format.hpp"
#include "fennu/core/settings.hpp"
#include "library/lifecycle.hpp"
#include "toolkit.hpp"

namespace fennu::desktop::library {

namespace fs = std::filesystem;

namespace {

// The audit events the activity shows: all but the library's openings.
constexpr std::array<core::AuditEvent, 15> kActivityEvents = {
    core::AuditEvent::LibraryCreated,   core::AuditEvent::MemoryCreated,
    core::AuditEvent::MemoryExported,   core::AuditEvent::MemoryOpenedCopy,
    core::AuditEvent::MemoryForgotten,  core::AuditEvent::FolderWatched,
    core::AuditEvent::FolderUnwatched,  core::AuditEvent::PrivacyOn,
    core::AuditEvent::PrivacyOff,       core::AuditEvent::LibraryExported,
    core::AuditEvent::RecoverySet,      core::AuditEvent::LibraryRestored,
    core::AuditEvent::RecordingDeleted, core::AuditEvent::ChatDeleted,
    core::AuditEvent::AllChatsDeleted,
};

// The view handed back comes from audit_event_name, not from the argument, so it does not depend
// on how long the row's text lives.
std::optional<std::string_view> activity_event(std::string_view text) {
    for (core::AuditEvent event : kActivityEvents)
        if (core::audit_event_name(event) == text) return core::audit_event_name(event);
    return std::nullopt;
}

// A file that is missing or can't be read counts as 0, so callers may ask for files that exist
// only at times.
uint64_t file_size(const fs::path& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? static_cast<uint64_t>(st.st_size) : 0;
}

// The shortest decimal text of the float, as a JSON number.
nlohmann::ordered_json float_number(float value) {
    // JSON has no NaN or infinity, so these become null.
    if (!std::isfinite(value)) return nullptr;
    char text[32];
    auto [end, ec] = std::to_chars(text, text + sizeof text, value);
    if (ec != std::errc()) return nullptr;
    // Parsing the text keeps the float's short form: 0.1f gives "0.1", while storing the float
    // directly would widen it to a double and print 0.10000000149011612.
    return nlohmann::ordered_json::parse(std::string_view(text, end - text));
}

nlohmann::ordered_json unavailable() {
    nlohmann::ordered_json out;
    out["state"] = "unavailable";
    return out;
}

// UTC to the second, with dots in place of colons because the text becomes part of a folder name.
// Milliseconds are dropped and a negative time counts as 0: 1700000000000 gives "2023-11-14
// 22.13.20".
std::string library_time_text(int64_t now_ms) {
    const std::time_t at = static_cast<std::time_t>(std::max<int64_t>(now_ms, 0) / 1000);
    std::tm utc{};
    ::gmtime_r(&at, &utc);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%d %H.%M.%S", &utc);
    return text;
}

}  // namespace

bool battery_saver_enabled(app::AppState& state) {
    auto access = state.lock_library();
    if (!access || !**access) return true;
    auto value = core::get_setting(***access, kBatterySaverKey);
    // A failed read and a key never set also leave the saver on.
    return !(value && *value && **value == "0");
}

// Low power mode is tested first, so it is the reason given when the battery is low as well.
std::optional<std::string_view> battery_pause(const PowerReading& power) {
    if (power.low_power_mode) return "lowPowerMode";
    if (app::constrained(power)) return "lowBattery";
    return std::nullopt;
}

nlohmann::ordered_json library_info(app::AppState& state, const base::Clock& clock,
                                    std::span<const std::string> waiting_for_room) {
    // Models: files in folders up to six levels below the models folder. The library's walk
    // counts nine levels from the depth it is given, so it starts two levels down.
    const uint64_t model_bytes =
        state.models_folder() ? core::folder_size(*state.models_folder(), 2) : 0;
    // The stored files too: a walk of many files must not hold up every other user of the lock.
    const uint64_t files_bytes =
        state.library_folder()
            ? core::folder_size(*state.library_folder() / core::kAssetsFolderName)
            : 0;

    // Held until the function returns, so everything below is read under one lock. The two folder
    // sizes above were taken earlier and may be slightly behind these counts.
    auto access = state.lock_library();
    if (!access || !**access) return unavailable();
    core::Library& library = ***access;
    auto& conn = library.conn();

    nlohmann::ordered_json by_kind = nlohmann::ordered_json::array();
    {
        // The commonest kind comes first; kinds with equal counts have no fixed order.
        auto rows = conn.prepare_cached(
            "SELECT source_type, count(*) FROM memories GROUP BY source_type ORDER BY count(*) "
            "DESC");
        if (!rows) return unavailable();
        while (auto row = core::next_source_type_count(*rows)) {
            nlohmann::ordered_json kind;
            kind["kind"] = core::to_text(row->first);
            kind["count"] = row->second;
            by_kind.push_back(std::move(kind));
        }
    }

    int64_t copies = 0;
    int64_t in_place = 0;
    {
        // Each comparison yields 1 or 0, so the sums are counts: rows of 1, 1 and 0 give two
        // copies and one in place. A sum over no rows is NULL, which coalesce turns into 0 for an
        // empty library.
        auto row = conn.prepare_cached(
            "SELECT coalesce(sum(stored_copy = 1), 0), coalesce(sum(stored_copy = 0), 0) FROM "
            "memories");
        if (!row) return unavailable();
        auto stepped = row->step();
        if (!stepped || !*stepped) return unavailable();
        copies = row->column_int64(0);
        in_place = row->column_int64(1);
    }

    const fs::path db_path = library.root() / core::kDatabaseFileName;
    uint64_t database_bytes = 0;
    // The empty suffix is the database itself, the rest are SQLite's side files.
    for (std::string_view suffix : {"", "-wal", "-shm", "-journal"})
        database_bytes += file_size(db_path.string() + std::string(suffix));

    nlohmann::ordered_json activity = nlohmann::ordered_json::array();
    {
        // Integer division rounds each time down to its hour: 7500000 / 3600000 is 2, so the event
        // falls in hour 7200000. Newest hours come first, so the row cap cuts the oldest. The cap
        // counts groups before the filter below drops some of them.
        auto rows = conn.prepare_cached(
            "SELECT (at / ?2) * ?2 AS hour, event, count(*) FROM audit_events\n"
            "             WHERE at >= ?1 GROUP BY hour, event ORDER BY hour DESC LIMIT ?3");
        if (!rows) return unavailable();
        rows->bind(1, clock.now_ms() - kActivityWindowMs).bind(2, kHourMs).bind(3, kActivityRowCap);
        while (true) {
            auto stepped = rows->step();
            if (!stepped) return unavailable();
            if (!*stepped) break;
            auto event = activity_event(rows->column_text(1));
            // Events outside kActivityEvents, the library's openings among them, are skipped
            // without failing the answer.
            if (!event) continue;
            nlohmann::ordered_json item;
            item["hour"] = rows->column_int64(0);
            item["event"] = *event;
            item["count"] = rows->column_int64(2);
            activity.push_back(std::move(item));
        }
    }

    // Stays null when the backfill state can't be read or holds no value; unlike the queries
    // above, a failure here does not make the answer unavailable.
    nlohmann::ordered_json partial = nullptr;
    if (auto backfill = core::trigram_backfill_state(library); backfill && *backfill)
        partial = float_number(**backfill);

    // Those forgotten since they began to wait wait for nothing.
    auto waiting = core::present_memories(library, waiting_for_room);
    if (!waiting) return unavailable();

    nlohmann::ordered_json out;
    out["state"] = "ready";
    out["byKind"] = std::move(by_kind);
    out["copies"] = copies;
    out["inPlace"] = in_place;
    out["databaseBytes"] = database_bytes;
    out["filesBytes"] = files_bytes;
    out["modelBytes"] = model_bytes;
    out["activity"] = std::move(activity);
    out["partialIndex"] = std::move(partial);
    out["waitingForRoom"] = waiting->size();
    return out;
}

// The library must be closed before the call: nothing here closes it, and an open connection would
// keep its file descriptors on the moved files. The first error ends the work, and files already
// moved stay in the target folder.
core::Result<fs::path> move_library_aside(const fs::path& library_folder, int64_t now_ms) {
    const fs::path previous = library_folder / kPreviousLibraries;
    std::error_code ec;
    fs::create_directories(previous, ec);
    if (ec) return core::fail(base::IoError::from_errno(ec.value(), "create previous libraries"));
    const std::string stamp = "Library " + library_time_text(now_ms);
    fs::path target = previous / stamp;
    // A second library set aside within the same second gets " (2)" after its name, the next "
    // (3)".
    for (int n = 2; fs::exists(target, ec); ++n) target = previous / base::cat(stamp, " (", n, ")");
    // create_directory gives false without an error when the folder already exists. That counts as
    // EEXIST, so a folder made by someone else since the check above is never shared.
    if (!fs::create_directory(target, ec) || ec)
        return core::fail(
            base::IoError::from_errno(ec ? ec.value() : EEXIST, "create the set-aside library"));
    // Both folders are closed to other users before any file moves in, also when the outer one was
    // there from an earlier call.
    for (const fs::path& folder : {previous, target}) {
        fs::permissions(folder, fs::perms::owner_all, fs::perm_options::replace, ec);
        if (ec) return core::fail(base::IoError::from_errno(ec.value(), "protect folder"));
    }

    const fs::path db = library_folder / core::kDatabaseFileName;
    // The list is complete before the first rename, so the backups are looked up while the
    // database is still in its place.
    std::vector<fs::path> names = {db, db.string() + "-wal", db.string() + "-shm",
                                   library_folder / core::kAssetsFolderName,
                                   library_folder / core::rck1::kFileName};
    // The backups hold the old key's data: they go with the library they belong to.
    for (fs::path& backup : core::list_backups(db)) names.push_back(std::move(backup));
    for (const fs::path& from : names) {
        // Names that don't exist are passed over, such as side files SQLite has already removed.
        // The link itself is checked, not its target, so a dangling link is moved too.
        if (!fs::exists(fs::symlink_status(from, ec))) continue;
        fs::rename(from, target / from.filename(), ec);
        if (ec) return core::fail(base::IoError::from_errno(ec.value(), "move library file"));
    }
    return target;
}

}  // namespace fennu::desktop::library
