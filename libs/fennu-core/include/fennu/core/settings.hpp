#pragma once
// Settings in the library's own database, feature switches, excluded apps and the audit log.

#include <array>
#include <bitset>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "fennu/base/env.hpp"
#include "fennu/core/db.hpp"
#include "fennu/core/error.hpp"
#include "fennu/core/library.hpp"
#include "fennu/core/source_type.hpp"

namespace fennu::core {

inline constexpr std::string_view kExcludedAppsKey = "capture.excluded_apps";
// The names the picked launchers give their apps' windows, apart from the list itself, whose
// lines earlier versions read and write as they stand.
inline constexpr std::string_view kExcludedAppWindowsKey = "capture.excluded_app_windows";
inline constexpr std::size_t kMaxExcludedApps = 100;
inline constexpr std::size_t kMaxAppNameChars = 100;

[[nodiscard]] Result<std::optional<std::string>> get_setting(Library& library,
                                                             std::string_view key);
[[nodiscard]] Result<void> set_setting(Library& library, std::string_view key,
                                       std::string_view value);

enum class Feature { Meaning, Visual, Rerank, Speech, Answers, ImageText, Sounds, Places };
inline constexpr std::size_t kFeatureCount = 8;
inline constexpr std::array<Feature, kFeatureCount> kFeatures = {
    Feature::Meaning, Feature::Visual,    Feature::Rerank, Feature::Speech,
    Feature::Answers, Feature::ImageText, Feature::Sounds, Feature::Places};

std::string_view feature_name(Feature feature);
std::optional<Feature> feature_from_name(std::string_view name);
// "feature.<name>"
std::string feature_key(Feature feature);

// A flag is set when that feature is switched off; all clear means everything is on.
struct FeatureSwitches {
    std::bitset<kFeatureCount> off;

    bool is_on(Feature f) const { return !off.test(static_cast<std::size_t>(f)); }
    bool is_off(Feature f) const { return !is_on(f); }
    void set_off(Feature f, bool value = true) { off.set(static_cast<std::size_t>(f), value); }
    bool operator==(const FeatureSwitches&) const = default;
};

[[nodiscard]] Result<FeatureSwitches> load_feature_switches(Library& library);
[[nodiscard]] Result<FeatureSwitches> load_feature_switches(db::Connection& conn);

struct ExcludedApp {
    // A desktop-file id, the launcher's file name without ".desktop" ("Notepad++",
    // "KeePass 2", a snap's "<snap>_<app>"): 1 to 255 bytes of UTF-8 without control characters
    // or "/".
    std::string bundle_id;
    std::string name;
    // What the launcher picked for it said of its windows (its StartupWMClass, the file name of
    // its program), kept because no lookup by id finds a launcher in a subfolder or outside the
    // launcher folders. Empty when unknown.
    std::string startup_wm_class = {};
    std::string executable = {};

    bool operator==(const ExcludedApp&) const = default;
};

// Used while the setting is missing.
std::vector<ExcludedApp> default_excluded_apps();
bool is_valid_bundle_id(std::string_view id);
// Drops control characters, keeps at most 100 characters, trims white space at both ends.
std::string clean_app_name(std::string_view text);

[[nodiscard]] Result<std::vector<ExcludedApp>> load_excluded_apps(Library& library);
[[nodiscard]] Result<void> save_excluded_apps(Library& library,
                                              const std::vector<ExcludedApp>& apps);
enum class ExcludeOutcome { Added, AlreadyListed, ListFull, BadId };
// A refusal stores nothing. A window name with control characters or of more than 255 bytes is
// not kept.
[[nodiscard]] Result<ExcludeOutcome> exclude_app(Library& library, ExcludedApp app);
[[nodiscard]] Result<ExcludeOutcome> exclude_app(Library& library, std::string_view bundle_id,
                                                 std::string_view name);

enum class AuditEvent {
    LibraryCreated,
    LibraryOpened,
    MemoryCreated,
    MemoryExported,
    MemoryOpenedCopy,
    MemoryForgotten,
    FolderWatched,
    FolderUnwatched,
    PrivacyOn,
    PrivacyOff,
    LibraryExported,
    RecoverySet,
    LibraryRestored,
    RecordingDeleted,
    ChatDeleted,
    AllChatsDeleted,
};

std::string_view audit_event_name(AuditEvent event);

[[nodiscard]] Result<void> insert_audit_event(Library& library, AuditEvent event);
// Runs inside the caller's transaction when there is one.
[[nodiscard]] Result<void> insert_memory_audit_event(Library& library, AuditEvent event,
                                                     std::string_view memory_id);
[[nodiscard]] Result<void> insert_memory_audit_event(db::Connection& conn, AuditEvent event,
                                                     std::string_view memory_id);

// When the library was made: the time of its first audit row, `library_created`. Its restarts and
// a restore of it keep that time; a new library, or another one restored, has a time of its own.
[[nodiscard]] Result<int64_t> library_created_at(Library& library);

[[nodiscard]] Result<void> checkpoint_wal(db::Connection& conn);

// Reads the rows of "SELECT source_type, count(*) ... GROUP BY source_type"; skips rows that fail
// to read or name no known type. Nothing at the end.
std::optional<std::pair<SourceType, int64_t>> next_source_type_count(db::Statement& rows);

// Total size of the regular files below a folder, nine levels deep at most counted from `depth`.
// Never fails.
uint64_t folder_size(const std::filesystem::path& folder, int depth = 0,
                     base::Env& env = base::Env::real());

}  // namespace fennu::core
