/*
 * Keeps the list of apps left out of captures and works out the names their windows can be known
 * by. The list lives in the library and is loaded, changed and saved under its lock. For a
 * capture, each stored app is joined with the .desktop file found for its id in the launcher
 * folders; adding an app reads the picked file with the same parser. Slow steps, such as searching
 * the folders or waiting for the picker, run without the library lock.
 */
#include "capture/exclusions.hpp"

#include <algorithm>
#include <cstdlib>
#include <fstream>

#include "fennu/base/utf8.hpp"
#include "fennu/core/settings.hpp"
#include "toolkit.hpp"

namespace fennu::desktop::capture {

namespace {

constexpr std::string_view kLogTarget = "fennu_desktop_lib::exclusions";
// In bytes, 262144 in all, counted over the whole file and not per line.
constexpr std::size_t kLongestEntry = 256 * 1024;
using nlohmann::ordered_json;

void log_update_failed(const core::LibraryError& error) {
    log::error(kLogTarget, "excluded apps update failed", {{"error", error.message()}});
}

// No open library and a failed read both give none, but only the failed read is logged. The lock
// ends with this function, so a caller that wants to change the list has to take its own.
std::optional<std::vector<core::ExcludedApp>> load(app::AppState& state) {
    auto library = state.lock_library();
    if (!library || !**library) return std::nullopt;
    auto apps = core::load_excluded_apps(***library);
    if (!apps) {
        log_update_failed(apps.error());
        return std::nullopt;
    }
    return std::move(*apps);
}

ordered_json state_word(std::string_view word) {
    return ordered_json{{"state", word}};
}

}  // namespace

std::vector<platform::ExcludedLauncher> read_excluded_apps(app::AppState& state) {
    std::vector<core::ExcludedApp> apps;
    if (auto listed = load(state)) apps = std::move(*listed);
    // The launchers are read with the library let go.
    return describe_launchers(apps, launcher_search_folders());
}

// Gives one or two entries per app, and the first folder with a usable launcher wins, so the order
// of the folders is their precedence. If the launcher found says executable "foo" and the stored
// entry says "bar", both are returned; if they agree, there is one. An app with neither a launcher
// nor stored names is still listed by its id alone.
std::vector<platform::ExcludedLauncher> describe_launchers(
    std::span<const core::ExcludedApp> apps, std::span<const std::filesystem::path> folders) {
    std::vector<platform::ExcludedLauncher> out;
    for (const core::ExcludedApp& listed : apps) {
        platform::ExcludedLauncher found{listed.bundle_id, {}, {}};
        bool known = false;
        // Stored ids hold no "/": each names a file inside the folder.
        for (const auto& folder : folders) {
            // An id that fails the check never becomes part of a path.
            if (!core::is_valid_bundle_id(listed.bundle_id)) break;
            auto entry = read_desktop_entry(folder / (listed.bundle_id + ".desktop"));
            if (!entry) continue;
            found.startup_wm_class = std::move(entry->startup_wm_class);
            found.executable = std::move(entry->executable);
            known = true;
            break;
        }
        // These are the names stored when the app was added; both are empty for an app that is
        // known only by its id.
        const platform::ExcludedLauncher picked{listed.bundle_id, listed.startup_wm_class,
                                                listed.executable};
        const bool picked_names = !picked.startup_wm_class.empty() || !picked.executable.empty();
        if (!known && picked_names) found = picked;
        out.push_back(std::move(found));
        // The launcher found by the id may not be the one picked: the windows either names are
        // hidden.
        if (known && picked_names && picked != out.back()) out.push_back(picked);
    }
    return out;
}

// Bare ids carry no stored names, so each one gives exactly one entry.
std::vector<platform::ExcludedLauncher> describe_launchers(
    std::span<const std::string> ids, std::span<const std::filesystem::path> folders) {
    std::vector<core::ExcludedApp> apps;
    for (const std::string& id : ids) apps.push_back({id, {}});
    return describe_launchers(apps, folders);
}

ordered_json excluded_apps(app::AppState& state) {
    ordered_json list = ordered_json::array();
    if (auto apps = load(state))
        for (const core::ExcludedApp& app : *apps)
            list.push_back(ordered_json{{"bundleId", app.bundle_id}, {"name", app.name}});
    return list;
}

// True only when an entry was removed and the list saved. A bad id, no open library, an id that is
// not listed and a failed read or write all give false.
bool remove_excluded_app(app::AppState& state, const std::string& id) {
    if (!core::is_valid_bundle_id(id)) return false;
    // Held from the load to the save, so no other change to the list can slip in between and be
    // overwritten.
    auto library = state.lock_library();
    if (!library || !**library) return false;
    auto apps = core::load_excluded_apps(***library);
    if (!apps) {
        log_update_failed(apps.error());
        return false;
    }
    const auto before = apps->size();
    std::erase_if(*apps, [&](const core::ExcludedApp& app) { return app.bundle_id == id; });
    if (apps->size() == before) return false;
    if (auto saved = core::save_excluded_apps(***library, *apps); !saved) {
        log_update_failed(saved.error());
        return false;
    }
    return true;
}

std::optional<DesktopEntry> read_desktop_entry(const std::filesystem::path& path) {
    const std::string file = path.filename().string();
    constexpr std::string_view kSuffix = ".desktop";
    // A file called just ".desktop" is refused as well, because its id would be empty.
    if (file.size() <= kSuffix.size() || !file.ends_with(kSuffix)) return std::nullopt;
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    DesktopEntry entry{file.substr(0, file.size() - kSuffix.size()), {}, {}, {}};
    bool in_group = false;
    bool application = false;
    std::size_t read = 0;
    for (std::string line; std::getline(in, line);) {
        // The 1 stands for the newline that getline takes away. A file over the limit is refused
        // whole, not cut short.
        read += line.size() + 1;
        if (read > kLongestEntry) return std::nullopt;
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.starts_with('[')) {
            // Other groups, such as those for desktop actions, have a Name and an Exec of their
            // own that must not be mistaken for the app's.
            in_group = line == "[Desktop Entry]";
            continue;
        }
        if (!in_group) continue;
        const auto eq = line.find('=');
        if (eq == std::string::npos) continue;
        // Keys are compared whole, so a translated one like "Name[de]" does not count as "Name".
        // For the name, the window class and the program the first non-empty value stays, while a
        // later Type replaces an earlier one.
        const std::string_view key = base::utf8::trim(std::string_view(line).substr(0, eq));
        const std::string_view value = base::utf8::trim(std::string_view(line).substr(eq + 1));
        if (key == "Type") application = value == "Application";
        if (key == "Name" && entry.name.empty()) entry.name = base::utf8::decode_lossy(value);
        if (key == "StartupWMClass" && entry.startup_wm_class.empty())
            entry.startup_wm_class = std::string(value);
        if (key == "Exec" && entry.executable.empty()) entry.executable = exec_program(value);
    }
    // Checked only after the loop because Type may stand below the other keys. A launcher of
    // another type, such as Link, is refused here.
    if (!application) return std::nullopt;
    return entry;
}

// Reduces a launcher's command line to the bare name of the program it starts: "/usr/bin/app %U"
// gives "app". The result is empty when no program can be told.
std::string exec_program(std::string_view exec) {
    // The value's own escapes first, then the quoting of the command line.
    std::string line;
    for (std::size_t i = 0; i < exec.size(); ++i) {
        // Turns \s into a space and a double backslash into a single one, which the quoting pass
        // below then sees. A lone backslash at the very end is kept.
        if (exec[i] == '\\' && i + 1 < exec.size()) {
            const char next = exec[++i];
            line += next == 's' ? ' ' : next == 't' ? '\t' : next;
        } else {
            line += exec[i];
        }
    }
    std::vector<std::string> words;
    std::string word;
    bool quoted = false, any = false;
    for (std::size_t i = 0; i < line.size(); ++i) {
        const char c = line[i];
        // Inside quotes a space belongs to the word and a backslash makes the next character
        // literal, so "/opt/My App/run" in quotes stays one word and gives "run".
        if (quoted) {
            if (c == '"') {
                quoted = false;
            } else {
                if (c == '\\' && i + 1 < line.size()) ++i;
                word += line[i];
            }
        } else if (c == '"') {
            // Remembers that a quote began the word, so that an empty pair of quotes still counts
            // as a word.
            quoted = any = true;
        } else if (c == ' ' || c == '\t') {
            if (any || !word.empty()) words.push_back(std::move(word));
            word.clear();
            any = false;
        } else {
            word += c;
        }
    }
    // The last word has no space after it to end it, so it is added here.
    if (any || !word.empty()) words.push_back(std::move(word));

    auto file_name = [](std::string_view path) {
        const auto slash = path.rfind('/');
        return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
    };
    std::size_t first = 0;
    // The env prefix is skipped to reach the real program. In "env -u LANG A=1 /usr/bin/app", -u
    // takes LANG with it, A=1 is passed over as an assignment, and the result is "app".
    if (first < words.size() && file_name(words[first]) == "env") {
        ++first;
        while (first < words.size() &&
               (words[first].starts_with('-') || words[first].find('=') != std::string::npos)) {
            // These two take the next word as their value.
            if (words[first] == "-u" || words[first] == "-C") ++first;
            ++first;
        }
    }
    if (first >= words.size()) return {};
    const std::string program = file_name(words[first]);
    // The name "flatpak" would be the same for every app started that way, so the program named by
    // --command= is used, or nothing when that option is absent.
    if (program != "flatpak") return program;
    constexpr std::string_view kCommand = "--command=";
    for (std::size_t i = first + 1; i < words.size(); ++i)
        if (words[i].starts_with(kCommand))
            return file_name(std::string_view(words[i]).substr(kCommand.size()));
    return {};
}

// The order matters, because describe_launchers stops at the first match: the folders from
// launcher_folders come first, then XDG_DATA_DIRS, then the fixed applications folder. A folder
// named twice keeps its earlier place.
std::vector<std::filesystem::path> launcher_search_folders() {
    namespace fs = std::filesystem;
    std::vector<fs::path> folders;
    auto add = [&](fs::path folder) {
        if (std::find(folders.begin(), folders.end(), folder) == folders.end())
            folders.push_back(std::move(folder));
    };
    for (const std::string& folder : launcher_folders()) add(folder);
    const char* dirs = std::getenv("XDG_DATA_DIRS");
    // An empty variable counts as unset.
    std::string_view rest = dirs && *dirs ? dirs : "/usr/local/share:/usr/share";
    while (!rest.empty()) {
        const auto colon = rest.find(':');
        // Without a colon this takes all that is left. "/a:b:/c" adds /a/applications and
        // /c/applications and passes over the relative "b".
        const std::string_view dir = rest.substr(0, colon);
        if (dir.starts_with('/')) add(fs::path(dir) / "applications");
        if (colon == std::string_view::npos) break;
        rest.remove_prefix(colon + 1);
    }
    add(std::string(kApplicationsFolder));
    return folders;
}

// Serves both the search and the picker. Only folders that exist are returned, so the list can be
// empty.
std::vector<std::string> launcher_folders() {
    namespace fs = std::filesystem;
    auto absolute = [](const char* name) -> std::optional<fs::path> {
        const char* value = std::getenv(name);
        // A relative path is ignored like a missing one, and so is an empty value, whose first
        // character is the terminator.
        if (!value || value[0] != '/') return std::nullopt;
        return fs::path(value);
    };
    std::optional<fs::path> data = absolute("XDG_DATA_HOME");
    if (!data)
        if (auto home = absolute("HOME")) data = *home / ".local/share";
    std::vector<fs::path> candidates;
    if (data) {
        candidates.push_back(*data / "applications");
        candidates.push_back(*data / "flatpak/exports/share/applications");
    }
    candidates.emplace_back("/var/lib/flatpak/exports/share/applications");
    candidates.emplace_back("/var/lib/snapd/desktop/applications");
    std::vector<std::string> folders;
    for (const fs::path& folder : candidates) {
        std::error_code error;
        // With the error code, a folder that cannot be examined is left out instead of throwing.
        if (fs::is_directory(folder, error)) folders.push_back(folder.string());
    }
    return folders;
}

// Each way out gives one state word for the page. The library is locked only after the picker has
// closed and the file has been read, so an open dialog does not keep others from the library.
ordered_json add_excluded_app(app::AppState& state, import::Pickers& pickers) {
    import::FileFilter filter{
        "Applications", {"desktop"}, std::string(kApplicationsFolder), launcher_folders()};
    auto chosen = pickers.pick_files(filter);
    if (!chosen || chosen->empty()) return state_word("cancelled");
    if (chosen->front().empty()) return state_word("failed");
    auto entry = read_desktop_entry(chosen->front());
    if (!entry) return state_word("notAnApp");
    auto library = state.lock_library();
    if (!library || !**library) return state_word("failed");
    // What the picked file says is kept: a launcher in a subfolder or outside the launcher
    // folders is not found again by its id.
    auto added = core::exclude_app(
        ***library, {std::move(entry->id), std::move(entry->name),
                     std::move(entry->startup_wm_class), std::move(entry->executable)});
    if (!added) {
        log_update_failed(added.error());
        return state_word("failed");
    }
    switch (*added) {
        case core::ExcludeOutcome::Added:
            return state_word("done");
        case core::ExcludeOutcome::AlreadyListed:
            return state_word("duplicate");
        case core::ExcludeOutcome::ListFull:
            return state_word("full");
        case core::ExcludeOutcome::BadId:
            return state_word("badName");
    }
    // Reached only for an outcome that none of the cases names.
    return state_word("failed");
}

}  // namespace fennu::desktop::capture
