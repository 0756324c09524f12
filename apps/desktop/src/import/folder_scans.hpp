#pragma once
// What the folder watcher and the removal threads share: the folder a pass is reading, the
// folders being removed, the files whose import failed for a reason that may pass, and the files
// that wait for room on the disk.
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
#include <unordered_set>
#include <vector>

namespace fennu::desktop::import {

// Tries one version of a file gets in a run when its import keeps failing for a passing reason.
inline constexpr int kWatchedImportTries = 3;

// What a waiting file's import writes, beyond the headroom, on each disk before it is read
// again: the library's and the work folders' (the helper's copy of a recording), the same disk
// on most machines. Zero where it writes nothing of its size.
struct RoomNeed {
    uint64_t library = 0;
    uint64_t work = 0;
    bool operator==(const RoomNeed&) const = default;
};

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
    // Drops the file's failed tries and its wait for room.
    void forget_failures(const std::string& folder_id, const std::string& path);

    // This version of the file was refused for want of room: it waits until the disks it is
    // written to have the room `need` names. True when it did not wait already (the wait is told
    // once); false, and no wait, when its folder is being removed.
    bool wait_for_room(const std::string& folder_id, const std::string& path, int64_t size,
                       int64_t modified, const RoomNeed& need);
    // The room this version of the file waits for; none when it does not wait.
    std::optional<RoomNeed> room_needed(const std::string& folder_id, const std::string& path,
                                        int64_t size, int64_t modified) const;
    // The file was taken, refused for another reason, or needs nothing any more: it no longer
    // waits.
    void forget_room_wait(const std::string& folder_id, const std::string& path);
    // After a whole pass over the folder: the files gone from it no longer wait.
    void keep_room_waits(const std::string& folder_id, const std::unordered_set<std::string>& seen);
    // After a pass: the waits of folders that were not read (no longer watched, renamed,
    // deleted, on a drive that is gone) end; a folder read again waits again.
    void keep_waits_of_folders(const std::set<std::string>& read);
    // What every waiting file needs.
    std::vector<RoomNeed> room_waits() const;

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
    struct RoomWait {
        int64_t size = 0;
        int64_t modified = 0;
        RoomNeed need;
    };
    std::map<std::string, RoomWait> room_waits_;  // keyed as failures_
    std::size_t waiting_ = 0;
};

}  // namespace fennu::desktop::import
