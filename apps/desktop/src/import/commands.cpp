/*
 * Answers the import and watched-folder commands, mostly with a small JSON object whose "state"
 * word tells the outcome. Failures of the library are logged and turned into "failed", an empty
 * list or false. The functions that change folders write to the library first and only then tell
 * the watcher, after letting the library go. Registration at the end binds each command to the
 * app's state and to its watcher, whose one progress object is shared by importing, asking for the
 * state and cancelling.
 */
#include "import/commands.hpp"

#include <filesystem>

#include "fennu/core/library.hpp"
#include "fennu/core/settings.hpp"
#include "fennu/core/watched_folders.hpp"
#include "toolkit.hpp"

namespace fennu::desktop::import {

namespace {

namespace fs = std::filesystem;
using nlohmann::ordered_json;

ordered_json state_word(std::string_view word) {
    return ordered_json{{"state", word}};
}

// The last component of the path: "/data/Photos/" and "/data/x/../Photos" both give "Photos". A
// root or a path that reduces to dots has no usable name and becomes "Folder", as does a name that
// is not valid UTF-8, which the JSON library refuses to write out by default.
std::string display_name(const fs::path& path) {
    fs::path normal = path.lexically_normal();
    if (normal.filename().empty()) normal = normal.parent_path();
    const std::string last = normal.filename().string();
    if (last.empty() || last == "." || last == ".." || last == "/" || !is_valid_utf8(last))
        return "Folder";
    return last;
}

fs::path comparable(const fs::path& path) {
    fs::path normal = path.lexically_normal();
    // Drops a trailing slash, so "/data/Photos/" equals "/data/Photos". The first test keeps the
    // root as it is, since it has no component to fall back to.
    if (normal.has_relative_path() && normal.filename().empty()) normal = normal.parent_path();
    return normal;
}

}  // namespace

ordered_json import_files(app::AppState& state, const ImportSeams& seams,
                          ImportProgress* progress) {
    const ImportSummary summary = import_picked_files(state, seams, progress);
    ordered_json out{{"created", summary.created},
                     {"duplicates", summary.duplicates},
                     {"skipped", summary.skipped},
                     {"failed", summary.failed},
                     {"cancelled", summary.cancelled}};
    // These two keys appear only when they have something to say; a reader must take their absence
    // as zero and false.
    if (summary.no_room > 0) out["noRoom"] = summary.no_room;
    if (summary.disk_full) out["diskFull"] = true;
    return out;
}

ordered_json import_state(const ImportProgress& progress) {
    // One reading supplies all three values, so the reply does not mix separate reads.
    const ImportProgress::Reading now = progress.read();
    if (!now.running) return state_word("idle");
    return ordered_json{{"state", "running"}, {"done", now.done}, {"total", now.total}};
}

ordered_json watched_folders(app::AppState& state) {
    ordered_json list = ordered_json::array();
    auto library = open_library(state);
    if (!library) return list;
    auto folders = core::list_watched_folders(***library);
    if (!folders) {
        log_update_failed(folders.error());
        // An error gives an empty list, also when some folders were already added below, so a
        // partial list is not returned.
        return ordered_json::array();
    }
    for (const core::WatchedFolder& folder : *folders) {
        auto files = core::watched_files_of_folder(***library, folder.id);
        if (!files) {
            log_update_failed(files.error());
            return ordered_json::array();
        }
        uint32_t count = 0;
        // Counts only files that have a memory; files known to the folder without one are left
        // out.
        for (const auto& [path, file] : *files)
            if (file.memory_id) ++count;
        list.push_back(ordered_json{{"id", folder.id},
                                    {"name", folder.name},
                                    {"files", count},
                                    {"keepCopy", folder.keep_copy}});
    }
    return list;
}

ordered_json add_watched_folder(app::AppState& state, Watcher& watcher) {
    const ImportSeams& seams = watcher.seams();
    auto chosen = seams.pickers->pick_folder();
    // No value means the user cancelled, while an empty path means the choice could not be used.
    if (!chosen) return state_word("cancelled");
    if (chosen->empty()) return state_word("failed");
    const fs::path path(*chosen);
    const std::string name = display_name(path);
    auto bookmark = seams.files->make_bookmark(*chosen);
    if (!bookmark) return state_word("failed");

    // The list is moved out of this block so that the library is free again while the bookmarks
    // are resolved.
    std::vector<core::WatchedFolder> folders;
    {
        auto library = open_library(state);
        if (!library) return state_word("failed");
        auto listed = core::list_watched_folders(***library);
        if (!listed) {
            log_update_failed(listed.error());
            return state_word("failed");
        }
        folders = std::move(*listed);
    }
    // Compared as paths, component by component, without resolving links.
    for (const core::WatchedFolder& folder : folders) {
        // Stays false when the bookmark does not lead to a path, so a folder that cannot be
        // resolved does not block adding a new one.
        bool same = false;
        (void)seams.files->with_path(folder.bookmark, [&](const std::string& resolved) {
            same = comparable(resolved) == comparable(path);
        });
        if (same) return state_word("duplicate");
    }
    {
        auto library = open_library(state);
        if (!library) return state_word("failed");
        if (auto id = core::insert_watched_folder(***library, *bookmark, name); !id) {
            log_update_failed(id.error());
            return state_word("failed");
        }
    }
    // The new folder is stored by now and the library released, so both calls can find it there:
    // first the live watch, then a scan for files already present.
    watcher.restart_live_watch(state);
    watcher.rescan();
    return state_word("done");
}

ordered_json remove_watched_folder(app::AppState& state, Watcher& watcher, const std::string& id,
                                   const app::ConfirmTexts& confirm) {
    // Texts and id are checked before the dialog, so a bad request fails without asking the user
    // anything.
    const auto texts = app::validated(confirm);
    if (!texts || !is_uuid_any_case(id)) return state_word("failed");
    const ImportSeams& seams = watcher.seams();
    if (!seams.pickers->confirm(*texts)) return state_word("cancelled");
    {
        auto library = open_library(state);
        if (!library) return state_word("failed");
        // The mark is stored before the removal starts. If it cannot be saved, nothing has been
        // removed and the watcher is left alone.
        if (auto r =
                core::set_setting(***library, std::string(core::kWatchRemovingPrefix) + id, "1");
            !r) {
            log_update_failed(r.error());
            return state_word("failed");
        }
    }
    watcher.restart_live_watch(state);
    // "done" answers that the removal was handed over, not that it has finished.
    spawn_folder_removal(state, seams, id);
    return state_word("done");
}

bool set_folder_keep_copy(app::AppState& state, Watcher& watcher, const std::string& id, bool on) {
    if (!is_uuid_any_case(id)) return false;
    auto library = open_library(state);
    if (!library) return false;
    auto stored = core::set_watched_folder_keep_copy(***library, id, on);
    if (!stored) {
        log_update_failed(stored.error());
        return false;
    }
    // The call worked but reported false, so there is nothing to follow up and the caller gets
    // false too.
    if (!*stored) return false;
    if (on) {
        // Gives the library back before the rescan; switching off, below, still needs it to
        // release the copies.
        library.reset();
        watcher.rescan();
        return true;
    }
    if (auto r = core::release_owned_copies(***library, id); !r) {
        log_update_failed(r.error());
        return false;
    }
    return true;
}

// The bodies hold `app` by reference and look up its watcher when a command runs, not when it is
// registered.
void register_import_commands(bridge::CommandRegistry& registry, app::AppContext& app) {
    using bridge::Caller;
    using bridge::Command;
    using bridge::Reply;
    namespace args = bridge::args;

    registry.add<Command::import_files>([&app](const Caller&, args::ImportFiles) -> Reply {
        // Passes the watcher's own progress object, the one import_state reads and cancel_import
        // stops; with another one those two would not see this import.
        return import_files(*app.state, app.watcher->seams(), &app.watcher->import_progress());
    });
    registry.add<Command::import_state>([&app](const Caller&, args::ImportState) -> Reply {
        return import_state(app.watcher->import_progress());
    });
    registry.add<Command::cancel_import>([&app](const Caller&, args::CancelImport) -> Reply {
        app.watcher->import_progress().cancel();
        return nullptr;
    });
    registry.add<Command::watched_folders>([&app](const Caller&, args::WatchedFolders) -> Reply {
        return watched_folders(*app.state);
    });
    registry.add<Command::add_watched_folder>(
        [&app](const Caller&, args::AddWatchedFolder) -> Reply {
            return add_watched_folder(*app.state, *app.watcher);
        });
    registry.add<Command::remove_watched_folder>(
        [&app](const Caller&, args::RemoveWatchedFolder a) -> Reply {
            return remove_watched_folder(*app.state, *app.watcher, a.id, a.confirm);
        });
    registry.add<Command::set_folder_keep_copy>(
        [&app](const Caller&, args::SetFolderKeepCopy a) -> Reply {
            return set_folder_keep_copy(*app.state, *app.watcher, a.id, a.on);
        });
}

}  // namespace fennu::desktop::import
