/*
 * Keeps the shared record of folder scans: which folder is being scanned, which are being removed,
 * which files failed to import and which wait for room. Each method takes the one mutex, so scans
 * and removals may run on different threads. Failures and waits belong to a file in one exact size
 * and modification time, so a changed file starts afresh. A removal marks its folder first and
 * then waits for the scan, since the mark keeps a new scan from beginning.
 */
#include "import/folder_scans.hpp"

#include <algorithm>

namespace fennu::desktop::import {

namespace {

// The newline ends the folder id, so an empty path gives a prefix that matches all files of that
// folder and not those of a folder whose id merely starts the same. Ids must hold no newline
// themselves.
std::string file_key(const std::string& folder_id, const std::string& path) {
    return folder_id + "\n" + path;
}

}  // namespace

bool FolderScans::begin_scan(const std::string& folder_id) {
    std::lock_guard lock(mutex_);
    // Checked under the same lock that sets scanning_, so no scan can slip in after mark_removing.
    if (removing_.contains(folder_id)) return false;
    scanning_ = folder_id;
    return true;
}

void FolderScans::end_scan() {
    {
        std::lock_guard lock(mutex_);
        scanning_.reset();
    }
    // Wakes the waiters after the lock is released, so they can take it at once.
    idle_.notify_all();
}

bool FolderScans::removing(const std::string& folder_id) const {
    std::lock_guard lock(mutex_);
    return removing_.contains(folder_id);
}

bool FolderScans::count_failure(const std::string& folder_id, const std::string& path, int64_t size,
                                int64_t modified) {
    std::lock_guard lock(mutex_);
    Failures& seen = failures_[file_key(folder_id, path)];
    // A new entry or a changed file starts again at zero. With a limit of 3, the first two
    // failures return true, try again, and the third returns false.
    if (seen.size != size || seen.modified != modified) seen = {size, modified, 0};
    ++seen.count;
    return seen.count < kWatchedImportTries;
}

bool FolderScans::given_up(const std::string& folder_id, const std::string& path, int64_t size,
                           int64_t modified) const {
    std::lock_guard lock(mutex_);
    const auto found = failures_.find(file_key(folder_id, path));
    // Holds only for the version that failed; once size or time differs, the file may be tried
    // again.
    return found != failures_.end() && found->second.size == size &&
           found->second.modified == modified && found->second.count >= kWatchedImportTries;
}

void FolderScans::forget_failures(const std::string& folder_id, const std::string& path) {
    std::lock_guard lock(mutex_);
    failures_.erase(file_key(folder_id, path));
    room_waits_.erase(file_key(folder_id, path));
}

bool FolderScans::wait_for_room(const std::string& folder_id, const std::string& path, int64_t size,
                                int64_t modified, const RoomNeed& need) {
    std::lock_guard lock(mutex_);
    // A removal cleared its folder's waits: an import that was under way puts none back.
    if (removing_.contains(folder_id)) return false;
    // Returns true the first time this version of the file waits, so the caller can report it
    // once. The old entry is compared before it is overwritten, and the need is refreshed on each
    // call.
    const auto [wait, added] = room_waits_.try_emplace(file_key(folder_id, path));
    const bool told = !added && wait->second.size == size && wait->second.modified == modified;
    wait->second = {size, modified, need};
    return !told;
}

std::optional<RoomNeed> FolderScans::room_needed(const std::string& folder_id,
                                                 const std::string& path, int64_t size,
                                                 int64_t modified) const {
    std::lock_guard lock(mutex_);
    const auto found = room_waits_.find(file_key(folder_id, path));
    if (found == room_waits_.end() || found->second.size != size ||
        found->second.modified != modified)
        return std::nullopt;
    return found->second.need;
}

void FolderScans::forget_room_wait(const std::string& folder_id, const std::string& path) {
    std::lock_guard lock(mutex_);
    room_waits_.erase(file_key(folder_id, path));
}

void FolderScans::keep_room_waits(const std::string& folder_id,
                                  const std::unordered_set<std::string>& seen) {
    std::lock_guard lock(mutex_);
    // `seen` holds bare paths, so the prefix is cut off before the lookup. Waits of other folders
    // are kept.
    const std::string prefix = file_key(folder_id, "");
    std::erase_if(room_waits_, [&](const auto& wait) {
        return wait.first.starts_with(prefix) && !seen.contains(wait.first.substr(prefix.size()));
    });
}

void FolderScans::keep_waits_of_folders(const std::set<std::string>& read) {
    std::lock_guard lock(mutex_);
    std::erase_if(room_waits_, [&](const auto& wait) {
        // Cuts at the first newline, which yields the folder id even if the path contains one.
        return !read.contains(wait.first.substr(0, wait.first.find('\n')));
    });
}

std::vector<RoomNeed> FolderScans::room_waits() const {
    std::lock_guard lock(mutex_);
    std::vector<RoomNeed> needs;
    needs.reserve(room_waits_.size());
    for (const auto& [key, wait] : room_waits_) needs.push_back(wait.need);
    return needs;
}

void FolderScans::mark_removing(const std::string& folder_id) {
    std::lock_guard lock(mutex_);
    removing_.insert(folder_id);
    const std::string prefix = file_key(folder_id, "");
    // Done under the same lock as the mark, so wait_for_room cannot add a wait in between.
    std::erase_if(room_waits_, [&](const auto& wait) { return wait.first.starts_with(prefix); });
}

bool FolderScans::wait_for_scan(const std::string& folder_id, std::stop_token stop) {
    std::unique_lock lock(mutex_);
    ++waiting_;
    idle_.notify_all();
    // Returns at once if another folder or none is being scanned. A stop request ends the wait
    // early and gives false if this folder's scan is still running, so the caller must check the
    // result.
    const bool idle = idle_.wait(lock, stop, [&] { return scanning_ != folder_id; });
    --waiting_;
    return idle;
}

std::size_t FolderScans::waiting() const {
    std::lock_guard lock(mutex_);
    return waiting_;
}

}  // namespace fennu::desktop::import
