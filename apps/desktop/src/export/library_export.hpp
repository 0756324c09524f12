#pragma once
// The whole library written out as ordinary files: one subfolder per kind, the transcripts of
// recordings beside them and an index of every memory. One export at a time; the page polls its
// status and may cancel it.

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <stop_token>
#include <string>
#include <variant>

#include "app/state.hpp"
#include "bridge/command_args.hpp"
#include "fennu/base/env.hpp"
#include "fennu/base/poison.hpp"
#include "fennu/platform/file_access.hpp"
#include "import/services.hpp"

namespace fennu::desktop::exports {

using bridge::ExportNames;

inline constexpr std::size_t kExportNameChars = 60;
inline constexpr int kMaxFolderNumber = 999;
inline constexpr std::string_view kIndexFileName = "index.csv";
inline constexpr std::string_view kIndexHeader =
    "kind,title,file,added_utc,taken,place,app,original_location\n";

struct ExportStatus {
    enum class State { Idle, Running, Finished, Cancelled, Failed };
    State state = State::Idle;
    uint64_t done = 0;
    uint64_t total = 0;
    uint64_t copied = 0;
    uint64_t listed = 0;
    uint64_t missing = 0;
    std::string folder;
    // A failed export ended by a disk with no room for its files.
    bool no_room = false;
    // Finished: memories whose original the chosen disk refused, apart from `missing` (the
    // library could not read them): too large for it, a name it does not allow, or any other
    // write error.
    uint64_t too_large = 0;
    uint64_t name_refused = 0;
    uint64_t not_written = 0;

    static ExportStatus running(uint64_t done, uint64_t total) {
        return {State::Running, done, total, 0, 0, 0, {}, false, 0, 0, 0};
    }
    bool operator==(const ExportStatus&) const = default;
};

nlohmann::ordered_json status_json(const ExportStatus& status);
// The answer to a start: {"state": ...}; a folder the chosen disk has no room for is told as an
// export that met a full disk is.
nlohmann::ordered_json start_json(std::string_view state);

class LibraryExport {
  public:
    // A poisoned status ignores new ones.
    void set_status(ExportStatus status);
    // A poisoned status reads as idle.
    ExportStatus current();
    // The busy check and the start in one step: false while an export runs, else the status is
    // now running with nothing done.
    bool try_begin();

    std::optional<platform::Bookmark> folder_bookmark();
    void set_folder_bookmark(std::optional<platform::Bookmark> bookmark);

    std::atomic<bool> cancel_requested{false};

  private:
    base::PoisonableMutex<ExportStatus> status_;
    base::PoisonableMutex<std::optional<platform::Bookmark>> folder_bookmark_;
};

struct ExportFinished {
    uint64_t copied = 0;
    uint64_t listed = 0;
    uint64_t missing = 0;  // the library could not open or read the original
    std::string folder;
    // The chosen disk refused the original (see `ExportStatus`).
    uint64_t too_large = 0;
    uint64_t name_refused = 0;
    uint64_t not_written = 0;
};
struct ExportCancelled {};
struct ExportFailed {
    bool no_room = false;  // a file met a disk with no room for it
};
using ExportRun = std::variant<ExportFinished, ExportCancelled, ExportFailed>;

// Writes every memory into `folder`, which exists and is empty, and flushes them to its disk;
// leaves the folder as it is. A file the disk has no room for ends it failed.
ExportRun run_library_export(app::AppState& state, LibraryExport& exporting,
                             const std::filesystem::path& folder, const ExportNames& names,
                             base::Env& env = base::Env::real());

// The export thread: the run, then its folder removed on cancel or failure, the audit row and the
// folder's bookmark on success, and the final status.
void library_export_worker(app::AppState& state, LibraryExport& exporting,
                           const std::filesystem::path& folder, const ExportNames& names,
                           std::optional<platform::Bookmark> bookmark);

struct ExportSeams {
    std::shared_ptr<import::Pickers> pickers;
    std::shared_ptr<platform::FileAccess> files;
    // Starts a named thread that the runtime joins at quit.
    std::function<void(std::string, std::move_only_function<void(std::stop_token)>)> start_thread;
    // The export folder is made through it; tests give one that fails.
    base::Env* env = &base::Env::real();
};

// Every name non-blank and at most 60 characters.
bool names_valid(const ExportNames& names);

// The dialogs, the new folder ("X", else "X 2" ... "X 999") and the export thread: "started",
// "cancelled", "busy", "failed" or "diskFull" (the chosen disk has no room for the folder).
std::string_view start_library_export(app::AppState& state,
                                      const std::shared_ptr<LibraryExport>& exporting,
                                      const ExportSeams& seams, const bridge::Confirm& confirm,
                                      const ExportNames& names);

// The body of export_library after decoding.
std::string_view export_library(app::AppState& state,
                                const std::shared_ptr<LibraryExport>& exporting,
                                const ExportSeams& seams, const bridge::Confirm& confirm,
                                const ExportNames& names);

// Reveals the folder of the last finished export; false when there is none or it failed.
bool show_export(LibraryExport& exporting, platform::FileAccess* files);

}  // namespace fennu::desktop::exports
