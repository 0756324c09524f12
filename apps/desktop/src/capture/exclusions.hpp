#pragma once
// Excluded apps: the applications whose windows never appear in screenshots, named by their
// desktop-file id ("org.keepassxc.KeePassXC"), which the capture layer matches to windows by
// WM_CLASS or application id. Kept in the library's settings; picked from installed launchers.

#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "app/state.hpp"
#include "import/services.hpp"

namespace fennu::desktop::capture {

// Where the system's launchers live; the picker starts there.
inline constexpr std::string_view kApplicationsFolder = "/usr/share/applications";

// The other launcher folders that exist here, offered beside the start folder: the user's own,
// Flatpak's (the user's and the system's) and snap's.
std::vector<std::string> launcher_folders();

// The ids in list order; empty when the library is not open or the list cannot be read, so a
// capture then leaves out only Fennu's own windows.
std::vector<std::string> read_excluded_apps(app::AppState& state);

// The commands.
nlohmann::ordered_json excluded_apps(app::AppState& state);
bool remove_excluded_app(app::AppState& state, const std::string& id);
nlohmann::ordered_json add_excluded_app(app::AppState& state, import::Pickers& pickers);

struct DesktopEntry {
    std::string id;    // the file name without ".desktop"
    std::string name;  // the entry's Name, or empty
};

// A launcher file of an application: ends in ".desktop" after at least one character, and its
// [Desktop Entry] group has Type=Application. None otherwise (also when it cannot be read).
std::optional<DesktopEntry> read_desktop_entry(const std::filesystem::path& path);

}  // namespace fennu::desktop::capture
