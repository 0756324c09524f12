#pragma once
// What the folder watcher and the removal threads share: the folder a pass is reading, the
// folders being removed, and the files whose import failed for a reason that may pass.
//
// A removal must not finish while a pass is taking a file of that folder in: the file's row
// would then name a folder that no longer exists, and its memory would belong to no folder.

#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <stop_token>
#include <string>

namespace fennu::desktop::import {

// Tries one version of a file gets in a run when its import keeps failing for a passing reason.
inline constexpr int kWatchedImportTries = 3;

class FolderScans {
  public:
    // The pass's side: false (and no scan begun) when the folder is being removed.
    [[nodiscard]] bool begin_scan(const std::string& folder_id);
    void end_scan();
    bool removing(const std::string& folder_id) const;

    // A failed import of this version (size and modified time) of the file; true while it is
    // worth another try on a later pass.
    bool count_failure(const std::string& folder_id, const std::string& path, int64_t size,
                       int64_t modified);
    // Whether this version of the file was already given up on in this run.
    bool given_up(const std::string& folder_id, const std::string& path, int64_t size,
                  int64_t modified) const;
    void forget_failures(const std::string& folder_id, const std::string& path);

    // The removal's side. The mark stays for the rest of the run: a pass that listed the folder
    // before its removal finished must still leave it alone.
    void mark_removing(const std::string& folder_id);
    // Waits until no pass reads the folder; false when stopped first.
    bool wait_for_scan(const std::string& folder_id, std::stop_token stop);
    // Removals waiting for a pass to let go of their folder (tests watch it).
    std::size_t waiting() const;

  private:
    struct Failures {
        int64_t size = 0;
        int64_t modified = 0;
        int count = 0;
    };
    mutable std::mutex mutex_;
    std::condition_variable_any idle_;
    std::optional<std::string> scanning_;
    std::set<std::string> removing_;
    std::map<std::string, Failures> failures_;  // by folder id, "\n", relative path
    std::size_t waiting_ = 0;
};

}  // namespace fennu::desktop::import
