#pragma once
// The commands of file import and watched folders.

#include <nlohmann/json.hpp>
#include <string>

#include "app/context.hpp"
#include "bridge/registry.hpp"
#include "import/watcher.hpp"

namespace fennu::desktop::import {

nlohmann::ordered_json import_files(app::AppState& state, const ImportSeams& seams,
                                    ImportProgress* progress = nullptr);
// {"state": "idle"} or {"state": "running", "done", "total"}.
nlohmann::ordered_json import_state(const ImportProgress& progress);
nlohmann::ordered_json watched_folders(app::AppState& state);
nlohmann::ordered_json add_watched_folder(app::AppState& state, Watcher& watcher);
nlohmann::ordered_json remove_watched_folder(app::AppState& state, Watcher& watcher,
                                             const std::string& id,
                                             const app::ConfirmTexts& confirm);
bool set_folder_keep_copy(app::AppState& state, Watcher& watcher, const std::string& id, bool on);

// `app` and its watcher must outlive the registry's bodies.
void register_import_commands(bridge::CommandRegistry& registry, app::AppContext& app);

}  // namespace fennu::desktop::import
