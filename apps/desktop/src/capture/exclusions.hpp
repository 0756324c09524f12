#pragma once
// Excluded apps: the applications whose windows never appear in screenshots, named by their
// desktop-file id ("org.keepassxc.KeePassXC", a snap's "keepassxc_keepassxc"). Kept in the
// library's settings with what the picked launcher said of its windows; picked from any launcher
// file. Before each capture every id's launcher is read again for the names its windows go by
// (StartupWMClass, the program), which the capture layer matches to windows.

#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "app/state.hpp"
#include "fennu/core/settings.hpp"
#include "fennu/platform/screen_capture.hpp"
#include "import/services.hpp"

namespace fennu::desktop::capture {

// Where the system's launchers live; the picker starts there.
inline constexpr std::string_view kApplicationsFolder = "/usr/share/applications";

// The other launcher folders that exist here, offered beside the start folder: the user's own,
// Flatpak's (the user's and the system's) and snap's.
std::vector<std::string> launcher_folders();

// Where a launcher is looked up by its id, the first found winning as it does for the desktop:
// the user's own, Flatpak's (the user's and the system's), snap's, then $XDG_DATA_DIRS' (by
// default /usr/local/share and /usr/share).
std::vector<std::filesystem::path> launcher_search_folders();

// What each app's launcher says of its windows, in list order: the one found by its id, and what
// the picked one said when that differs (a second entry of the same id). An app with neither
// (the app removed since) is matched by its id alone.
std::vector<platform::ExcludedLauncher> describe_launchers(
    std::span<const core::ExcludedApp> apps, std::span<const std::filesystem::path> folders);
// The same for ids alone.
std::vector<platform::ExcludedLauncher> describe_launchers(
    std::span<const std::string> ids, std::span<const std::filesystem::path> folders);

// The excluded apps in list order; empty when the library is not open or the list cannot be
// read, so a capture then leaves out only Fennu's own windows.
std::vector<platform::ExcludedLauncher> read_excluded_apps(app::AppState& state);

// The commands.
nlohmann::ordered_json excluded_apps(app::AppState& state);
bool remove_excluded_app(app::AppState& state, const std::string& id);
// {"state": "done" | "duplicate" | "full" (the list is at its longest) | "badName" (a launcher
// file name the list cannot hold) | "notAnApp" | "cancelled" | "failed"}.
nlohmann::ordered_json add_excluded_app(app::AppState& state, import::Pickers& pickers);

struct DesktopEntry {
    std::string id;                // the file name without ".desktop"
    std::string name;              // the entry's Name, or empty
    std::string startup_wm_class;  // the entry's StartupWMClass, or empty
    std::string executable;        // the file name of the program its Exec runs, or empty
};

// The file name of the program an Exec line runs: past `env` and its settings, and for a
// Flatpak launcher the app's own command (--command=), which `flatpak run` starts. Empty when
// the line names none.
std::string exec_program(std::string_view exec);

// A launcher file of an application: ends in ".desktop" after at least one character, and its
// [Desktop Entry] group has Type=Application. None otherwise (also when it cannot be read).
std::optional<DesktopEntry> read_desktop_entry(const std::filesystem::path& path);

}  // namespace fennu::desktop::capture
