#pragma once
// The folder watcher: one thread that walks each watched folder, takes new and changed files
// into the library and retires the files that are gone; woken by folder events, by a folder
// added or set to keep copies, or after ten minutes. Also the removal of a folder's files.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>

#include "app/state.hpp"
#include "import/import_file.hpp"
#include "import/services.hpp"

namespace fennu::desktop::import {

inline constexpr std::chrono::seconds kWatchPeriod{600};
inline constexpr int64_t kNoticeIntervalMs = 2000;
inline constexpr int64_t kSearchQuietMs = 1500;

// The notices of one pass: the first change at once, later ones at most every 2 s, and one at
// the end when a change is still untold.
struct ChangeNotice {
    std::optional<int64_t> last_sent;
    bool pending = false;
};

class Watcher {
  public:
    explicit Watcher(ImportSeams seams) : seams_(std::move(seams)) {}

    const ImportSeams& seams() const { return seams_; }
    // The running file import, which the page polls and may cancel.
    ImportProgress& import_progress() { return import_progress_; }

    // Asks for a pass now; many requests before the next wait make one pass.
    void rescan();
    // No further pass: the thread ends once it next waits.
    void close();
    enum class Wake { Token, Timeout, Closed };
    // Waits for a request (taking every queued one) until the timeout or a stop.
    Wake wait(std::stop_token stop, std::chrono::milliseconds timeout);

    // Replaces the live folder events with a watch over the listed folders. Asks for a pass when
    // it ended a watch, whose last changes may not have been reported yet; else sends no request.
    // Takes no lock while the watch is made or the old one ends: any thread may call it.
    void restart_live_watch(app::AppState& state);

  private:
    ImportSeams seams_;
    ImportProgress import_progress_;
    std::mutex mutex_;
    std::condition_variable_any wake_;
    uint64_t tokens_ = 0;
    bool closed_ = false;
    std::unique_ptr<platform::FolderWatch> live_;  // under mutex_
    uint64_t restarts_begun_ = 0;                  // under mutex_
    uint64_t restart_in_place_ = 0;                // under mutex_: the one whose watch is live_
};

// The one error line of watched-folder work, with the failure's text.
void log_update_failed(const core::LibraryError& error);

void notify_library_changed(ChangeNotice& notice, const ImportSeams& seams);
void mark_change(ChangeNotice& notice, const ImportSeams& seams);

// One folder, at its resolved path; false when it could not be read (its removal had begun, or
// the folder cannot be opened).
bool scan_watched_folder(app::AppState& state, const ImportSeams& seams,
                         const std::string& folder_id, bool keep_copy,
                         const std::string& folder_path, ChangeNotice& notice,
                         std::stop_token stop = {});

// One pass over every watched folder (nothing while privacy mode is on).
void watcher_pass(app::AppState& state, const ImportSeams& seams, std::stop_token stop = {});

// Asks for a pass when a file waits for room and the disks now could hold it.
void rescan_when_room_grew(app::AppState& state, Watcher& watcher);

// The watcher thread's body: a pass at once, then one per wake-up, until closed or stopped.
void run_folder_watcher(app::AppState& state, Watcher& watcher, std::stop_token stop);

bool path_is_missing(const std::string& path);

// The removal thread's body: the folder's files leave the library one at a time, pausing while
// searches are recent; then the folder row and its tombstone go.
void finish_folder_removal(app::AppState& state, const ImportSeams& seams,
                           const std::string& folder_id, std::stop_token stop);

// Starts the removal thread.
void spawn_folder_removal(app::AppState& state, const ImportSeams& seams, std::string folder_id);

// At start: resumes every removal a quit interrupted.
void resume_folder_removals(app::AppState& state, const ImportSeams& seams);

}  // namespace fennu::desktop::import
