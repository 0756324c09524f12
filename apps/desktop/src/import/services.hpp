#pragma once
// What file import and the folder watcher reach outside themselves, as seams: the platform's file
// access, the dialogs, the extraction helper, privacy, the page, clocks, sleeps and threads.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "app/confirm.hpp"
#include "fennu/base/clock.hpp"
#include "fennu/core/extractor.hpp"
#include "fennu/core/media_import.hpp"
#include "fennu/platform/file_access.hpp"
#include "import/folder_scans.hpp"

namespace fennu::desktop::import {

struct FileFilter {
    std::string name;
    std::vector<std::string> extensions;        // lower-case, without the dot
    std::string start_folder;                   // empty: the dialog's own choice
    std::vector<std::string> shortcut_folders;  // offered beside it in the dialog
};

// The shell's dialogs, modal and blocking: called from a pool thread, shown on the main thread.
class Pickers {
  public:
    virtual ~Pickers() = default;
    // The chosen files in the dialog's order (an empty text: a choice that is no file-system
    // path), or nothing when the dialog was closed.
    virtual std::optional<std::vector<std::string>> pick_files(const FileFilter& filter) = 0;
    virtual std::optional<std::string> pick_folder() = 0;
    // The folder an export is written into; the same chooser, saying what it is for.
    virtual std::optional<std::string> pick_export_folder() { return pick_folder(); }
    // True when the confirm button was chosen.
    virtual bool confirm(const app::ConfirmTexts& texts) = 0;
};

struct ImportSeams {
    std::shared_ptr<platform::FileAccess> files;
    std::shared_ptr<Pickers> pickers;
    std::function<std::unique_ptr<core::DocumentExtractor>()> document_extractor;
    std::function<std::unique_ptr<core::MediaProber>()> media_prober;
    core::MediaLimits media_limits;
    // Privacy mode: while on, no folder is read.
    std::function<bool()> privacy_paused = [] { return false; };
    // Tells the main window's page that the library changed.
    std::function<void()> library_changed = [] {};
    // After a removed folder's memories are gone: the open chat drops the answers that used them.
    std::function<void()> forget_removed_sources = [] {};
    // A changed file's old memory was erased for its new one. `note_relink` is told under the
    // library lock that erased it (it takes no other lock); `relink_sources` right after, without
    // it: the open chat, the answer and the work under way cite the new memory from then on.
    std::function<void(const std::string& old_id, const std::string& new_id)> note_relink =
        [](const std::string&, const std::string&) {};
    std::function<void(const std::string& old_id, const std::string& new_id)> relink_sources =
        [](const std::string&, const std::string&) {};
    // The end of a removal: decrypted copies opened in other applications go.
    std::function<void()> remove_open_copies = [] {};
    // The calling thread's priority lowered for background work (the removal thread).
    std::function<void()> lower_priority = [] {};
    // Shared by every copy of these seams: the watcher and the removal threads.
    std::shared_ptr<FolderScans> scans = std::make_shared<FolderScans>();
    // Monotonic milliseconds, for the spacing of those notices.
    std::function<int64_t()> monotonic_ms;
    // The wall clock and the time of the latest interactive search, for the removal's pauses.
    const base::Clock* clock = &base::system_clock();
    std::function<int64_t()> last_search_ms = [] { return int64_t{0}; };
    // False when stopped before the time passed.
    std::function<bool(std::stop_token, std::chrono::milliseconds)> sleep;
    // Starts a named thread the runtime joins at quit.
    std::function<void(std::string, std::move_only_function<void(std::stop_token)>)> start_thread;
    // Tests: runs before each file is opened: one a walk found, after the walk; one picked, once
    // the room for it was found.
    std::function<void(const std::string& path)> before_open;
};

}  // namespace fennu::desktop::import
