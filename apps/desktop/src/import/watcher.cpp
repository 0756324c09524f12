#include "import/watcher.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <set>
#include <unordered_set>
#include <utility>

#include "app/disk_room.hpp"
#include "fennu/base/disk_room.hpp"
#include "fennu/core/library.hpp"
#include "fennu/core/settings.hpp"
#include "fennu/core/space_reserve.hpp"
#include "fennu/core/watched_folders.hpp"
#include "toolkit.hpp"

namespace fennu::desktop::import {

namespace {

constexpr std::string_view kWatch = "fennu_desktop_lib::watch";

std::string parent_of(std::string_view relative) {
    const auto slash = relative.rfind('/');
    return slash == std::string_view::npos ? std::string() : std::string(relative.substr(0, slash));
}

std::string joined(const std::string& folder, std::string_view relative) {
    return relative.empty() ? folder : folder + "/" + std::string(relative);
}

// Whether a recorded file the walk did not see is proven gone: its nearest existing parent is a
// folder the walk read completely.
bool proven_gone(const std::string& folder_path, const std::string& relative,
                 const std::set<std::string>& complete) {
    if (relative.starts_with('/')) return false;
    if (!path_is_missing(joined(folder_path, relative))) return false;
    std::string parent = relative;
    while (true) {
        parent = parent_of(parent);
        if (!path_is_missing(joined(folder_path, parent))) break;
        if (parent.empty()) return false;
    }
    struct stat st {};
    if (::lstat(joined(folder_path, parent).c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
        return false;
    if (complete.empty()) return false;
    return complete.contains(parent);
}

// Whether the file's row still names the memory the scan began with, and that memory is still
// read in place: a copy-only import is for that memory alone.
bool still_in_place(core::Library& library, const std::string& folder_id, const SeenFile& file,
                    const core::WatchedFile& known) {
    auto row = core::watched_file_of(library, folder_id, file.relative_path);
    if (!row) {
        log_update_failed(row.error());
        return false;
    }
    return *row && (*row)->memory_id == known.memory_id && (*row)->in_place;
}

// The room a file refused for want of room waits for: what its import writes. Refused while that
// seemed to fit, it needed more than its size: the room of the disk that refused (the work
// folders' when `work_disk`) must then grow by more than the file before it is read again.
RoomNeed room_to_wait_for(const SeenFile& file, bool keep_copy, const core::MediaLimits& limits,
                          const ImportDisks& disks, bool work_disk) {
    RoomNeed need = room_to_import(file.absolute_path, file.size, keep_copy, limits);
    if (room_for_import(disks, need)) {
        const uint64_t more = std::max<uint64_t>(file.size, base::kRoomHeadroomBytes);
        const auto& disk = work_disk ? disks.work : disks.library;
        uint64_t& bytes = work_disk ? need.work : need.library;
        const auto free = disk ? base::free_room(*disk) : std::nullopt;
        if (bytes > 0 && free) bytes = *free + more - base::kRoomHeadroomBytes;
    }
    return need;
}

}  // namespace

void log_update_failed(const core::LibraryError& error) {
    log::error(kWatch, "watched folder update failed", {{"error", error.message()}});
}

void Watcher::rescan() {
    {
        std::lock_guard lock(mutex_);
        ++tokens_;
    }
    wake_.notify_all();
}

void Watcher::close() {
    std::unique_ptr<platform::FolderWatch> dropped;
    {
        std::lock_guard lock(mutex_);
        closed_ = true;
        dropped = std::move(live_);
    }
    wake_.notify_all();
    // Ended unlocked: its thread may be in rescan(), waiting for mutex_.
    dropped.reset();
}

Watcher::Wake Watcher::wait(std::stop_token stop, std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    const bool woken =
        wake_.wait_for(lock, stop, timeout, [this] { return tokens_ > 0 || closed_; });
    if (closed_ || stop.stop_requested()) return Wake::Closed;
    if (!woken) return Wake::Timeout;
    tokens_ = 0;
    return Wake::Token;
}

void Watcher::restart_live_watch(app::AppState& state) {
    // Replacements may overlap: only the latest to begin puts its watch in place, and it read the
    // list after every change that asked for one before it.
    uint64_t ticket = 0;
    {
        std::lock_guard lock(mutex_);
        if (closed_) return;
        ticket = ++restarts_begun_;
    }
    // No library, or no list, watches nothing: the watch of an earlier list is dropped with it.
    std::vector<platform::Bookmark> bookmarks;
    if (auto library = open_library(state)) {
        auto folders = core::list_watched_folders(***library);
        if (folders)
            for (auto& folder : *folders) bookmarks.push_back(std::move(folder.bookmark));
        else
            log_update_failed(folders.error());
    }
    // Ended and made with no lock held: ending a watch joins its thread, whose callback takes
    // mutex_, and a new one walks every watched tree as it starts. The old one goes first, as the
    // new one needs as many of the system's folder watches again.
    std::unique_ptr<platform::FolderWatch> dropped;
    {
        std::lock_guard lock(mutex_);
        if (closed_) return;
        if (ticket > restart_in_place_) dropped = std::move(live_);
    }
    // A watch ended with a change still waiting out its latency never reports it: a pass after
    // the replacement looks instead.
    bool ended_one = dropped != nullptr;
    dropped.reset();
    std::unique_ptr<platform::FolderWatch> made;
    if (!bookmarks.empty()) {
        // The callback only asks for a pass; the pass itself runs on the watcher thread.
        auto watch = seams_.files->watch_folders(bookmarks, [this] { rescan(); });
        if (watch) {
            made = std::move(*watch);
        } else if (watch.error().kind() != platform::PlatformError::Kind::Unsupported) {
            // A platform without folder events is no fault: the timed passes do the work.
            // The platform's texts for the two refusals (this library links no platform code).
            log::warn(kWatch, "watched folders: live updates unavailable",
                      {{"error", watch.error().kind() == platform::PlatformError::Kind::Gone
                                     ? "the original file is no longer available"
                                     : "the system refused the request"}});
        }
    }
    {
        std::lock_guard lock(mutex_);
        if (closed_ || ticket < restart_in_place_) {
            dropped = std::move(made);  // closed, or a later list is in place
        } else {
            restart_in_place_ = ticket;
            dropped = std::exchange(live_, std::move(made));
        }
    }
    if (dropped) {
        dropped.reset();
        ended_one = true;
    }
    if (ended_one) rescan();
}

void notify_library_changed(ChangeNotice& notice, const ImportSeams& seams) {
    if (!notice.pending) return;
    notice.pending = false;
    notice.last_sent = seams.monotonic_ms();
    seams.library_changed();
}

void mark_change(ChangeNotice& notice, const ImportSeams& seams) {
    notice.pending = true;
    // Whole seconds elapsed, as the spacing of notices counts them.
    if (!notice.last_sent ||
        (seams.monotonic_ms() - *notice.last_sent) / 1000 * 1000 >= kNoticeIntervalMs)
        notify_library_changed(notice, seams);
}

bool path_is_missing(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) != 0 && errno == ENOENT;
}

bool scan_watched_folder(app::AppState& state, const ImportSeams& seams,
                         const std::string& folder_id, bool keep_copy,
                         const std::string& folder_path, ChangeNotice& notice,
                         std::stop_token stop) {
    FolderScans& scans = *seams.scans;
    // A removal that began after the pass listed the folder: its files are left to it.
    if (!scans.begin_scan(folder_id)) return false;
    struct EndScan {
        FolderScans& scans;
        ~EndScan() { scans.end_scan(); }
    } end_scan{scans};

    base::UniqueFd root = open_root_folder(folder_path);
    if (!root) return false;
    const FolderWalk walk = walk_folder(root.get(), folder_path);

    std::unordered_map<std::string, core::WatchedFile> recorded;
    {
        auto library = open_library(state);
        if (!library) return true;
        auto rows = core::watched_files_of_folder(***library, folder_id);
        if (!rows) {
            log_update_failed(rows.error());
            return true;
        }
        recorded = std::move(*rows);
    }

    // A file refused for a full disk has nothing booked against it. Where the library has no
    // room left the pass ends, and the pass that room coming back asks for takes the file again.
    // Where it still has room, only this file was too large for it: it waits until there is
    // more, and the pass goes on with the folder's other files.
    enum class RoomLeft { Enough, TooLittle, None };
    auto after_refusal = [&](const SeenFile& file, NotImported why) {
        const bool work_disk = why == NotImported::WorkDiskFull;
        const bool full = why == NotImported::DiskFull || work_disk;
        if (!full && why != NotImported::MayPass) return RoomLeft::Enough;
        if (!app::room_for_new_content(state)) return RoomLeft::None;
        if (!full) return RoomLeft::Enough;  // a failure of its own, counted as such
        if (scans.wait_for_room(folder_id, file.relative_path, static_cast<int64_t>(file.size),
                                file.modified,
                                room_to_wait_for(file, keep_copy, seams.media_limits,
                                                 import_disks(state), work_disk)))
            log::warn(kWatch, "watched file waits for room on the disk",
                      {{"bytes", std::to_string(file.size)}});
        return RoomLeft::TooLittle;
    };

    std::unordered_set<std::string> seen;
    for (const SeenFile& file : walk.files) {
        if (stop.stop_requested()) return true;  // a quit: the next start scans again
        seen.insert(file.relative_path);
        const auto found = recorded.find(file.relative_path);
        const core::WatchedFile* known = found == recorded.end() ? nullptr : &found->second;
        const auto size = static_cast<int64_t>(file.size);
        const bool same = known && known->size == size && known->modified == file.modified;
        // Keep-copy turned on: a file read in place is taken again so that it gains its copy;
        // not one over the copy limit, which never gets one and would be read on every pass.
        auto wants_copy = [&] {
            return keep_copy && known->memory_id && known->in_place &&
                   file.size <= seams.media_limits.largest_copy;
        };
        if (same && !wants_copy()) {
            // A copy it waited for is no longer wanted.
            scans.forget_room_wait(folder_id, file.relative_path);
            continue;
        }
        if (scans.given_up(folder_id, file.relative_path, size, file.modified)) continue;
        // Refused for want of room before: read again only once the room could hold it.
        if (const auto need = scans.room_needed(folder_id, file.relative_path, size, file.modified);
            need && !room_for_import(import_disks(state), *need))
            continue;

        // The folder as it is now: it may be going, or its keep-copy switched, since the pass
        // began.
        if (scans.removing(folder_id)) return false;
        {
            auto library = open_library(state);
            if (!library) return true;
            auto current = core::watched_folder_keep_copy(***library, folder_id);
            if (!current) {
                log_update_failed(current.error());
                return true;
            }
            if (!*current) return false;  // removed meanwhile
            keep_copy = **current;
            if (same && wants_copy() && !still_in_place(***library, folder_id, file, *known))
                continue;
        }
        if (same && !wants_copy()) {
            scans.forget_room_wait(folder_id, file.relative_path);
            continue;
        }

        // Only a copy is wanted: the memory may be forgotten while the file is read, and the
        // store must then not bring it back.
        StoreCheck copy_still_wanted;
        if (same)
            copy_still_wanted = [&](core::Library& library) {
                return still_in_place(library, folder_id, file, *known);
            };
        auto imported =
            import_watched_file(state, seams, root.get(), file, keep_copy, copy_still_wanted);
        if (!imported) {
            const RoomLeft left = after_refusal(file, imported.error());
            if (left == RoomLeft::None) return true;
            if (left == RoomLeft::TooLittle) continue;
        }
        scans.forget_room_wait(folder_id, file.relative_path);
        if (same && !imported) {
            // Only a copy was wanted: the memory the file already has stays its memory.
            if (imported.error() != NotImported::Withdrawn)
                (void)scans.count_failure(folder_id, file.relative_path, size, file.modified);
            continue;
        }
        // A changed file whose new version may still come in keeps its old memory until then.
        if (known && !same && !imported && imported.error() == NotImported::MayPass &&
            scans.count_failure(folder_id, file.relative_path, size, file.modified))
            continue;
        if (known && !same) {
            std::optional<std::string> moved_from;
            {
                auto library = open_library(state);
                if (library) {
                    std::optional<std::string_view> replacement;
                    if (imported) replacement = imported->memory_id;
                    auto moved = core::replace_watched_file(***library, folder_id,
                                                            file.relative_path, replacement);
                    if (!moved) {
                        log_update_failed(moved.error());
                        continue;
                    }
                    moved_from = std::move(*moved);
                    // Told before the lock is let go, so nothing sees the old memory gone first.
                    if (moved_from) seams.note_relink(*moved_from, imported->memory_id);
                }
            }
            // The open chat and answers follow only a memory that was erased.
            if (moved_from) seams.relink_sources(*moved_from, imported->memory_id);
            mark_change(notice, seams);
            // Replacing may have retired the memory that the new content matched.
            if (!imported && imported.error() != NotImported::MayPass) {
                imported = import_watched_file(state, seams, root.get(), file, keep_copy);
                if (!imported && (imported.error() == NotImported::DiskFull ||
                                  imported.error() == NotImported::WorkDiskFull)) {
                    if (after_refusal(file, imported.error()) == RoomLeft::None) return true;
                    continue;
                }
            }
        }
        if (imported) {
            scans.forget_failures(folder_id, file.relative_path);
        } else if (imported.error() == NotImported::MayPass &&
                   scans.count_failure(folder_id, file.relative_path, size, file.modified)) {
            continue;  // no row: the next pass takes the file again
        }
        if (imported && imported->created) mark_change(notice, seams);

        bool owns_copy = false;
        if (keep_copy && imported) {
            if (!known || imported->created)
                owns_copy = imported->created;
            else
                owns_copy = known->in_place && known->memory_id == imported->memory_id;
        }
        auto library = open_library(state);
        if (!library) continue;
        std::optional<std::string_view> memory_id;
        if (imported) memory_id = imported->memory_id;
        if (auto r = core::record_watched_file(***library, {folder_id, file.relative_path, size,
                                                            file.modified, memory_id, owns_copy});
            !r) {
            log_update_failed(r.error());
            continue;
        }
        // Keep-copy turned off while the file was read: its new copy goes like the others.
        if (owns_copy) {
            auto current = core::watched_folder_keep_copy(***library, folder_id);
            if (current && *current && !**current) {
                if (auto r = core::release_owned_copies(***library, folder_id); !r)
                    log_update_failed(r.error());
            }
        }
    }

    scans.keep_room_waits(folder_id, seen);
    if (scans.removing(folder_id)) return false;
    std::size_t kept = 0;
    for (const auto& [relative, row] : recorded) {
        if (seen.contains(relative)) continue;
        if (!proven_gone(folder_path, relative, walk.complete)) {
            ++kept;
            continue;
        }
        {
            auto library = open_library(state);
            if (!library) continue;
            if (auto r = core::unwatch_file(***library, folder_id, relative, false); !r)
                log_update_failed(r.error());
        }
        mark_change(notice, seams);
    }
    if (kept > 0)
        log::warn(kWatch, "watched folder: partial scan, unseen files kept",
                  {{"kept", std::to_string(kept)}});
    return true;
}

void watcher_pass(app::AppState& state, const ImportSeams& seams, std::stop_token stop) {
    if (seams.privacy_paused()) return;
    if (!app::room_for_new_content(state)) {
        log::warn(kWatch, "watched folders wait: the disk is full");
        return;
    }
    std::vector<core::WatchedFolder> folders;
    {
        auto library = open_library(state);
        if (!library) return;
        auto listed = core::list_watched_folders(***library);
        if (!listed) {
            log_update_failed(listed.error());
            return;
        }
        folders = std::move(*listed);
    }
    ChangeNotice notice;
    std::set<std::string> read;
    for (const core::WatchedFolder& folder : folders) {
        // A folder whose bookmark no longer resolves is skipped without a word.
        (void)seams.files->with_path(folder.bookmark, [&](const std::string& path) {
            if (scan_watched_folder(state, seams, folder.id, folder.keep_copy, path, notice, stop))
                read.insert(folder.id);
        });
    }
    // What waits in a folder this pass could not read would ask for passes that never take it.
    if (!stop.stop_requested()) seams.scans->keep_waits_of_folders(read);
    notify_library_changed(notice, seams);
}

void rescan_when_room_grew(app::AppState& state, Watcher& watcher) {
    const ImportDisks disks = import_disks(state);
    // No library open: no pass could take anything.
    if (!disks.library) return;
    for (const RoomNeed& need : watcher.seams().scans->room_waits()) {
        if (room_for_import(disks, need)) {
            watcher.rescan();
            return;
        }
    }
}

void run_folder_watcher(app::AppState& state, Watcher& watcher, std::stop_token stop) {
    while (!stop.stop_requested()) {
        watcher_pass(state, watcher.seams(), stop);
        if (watcher.wait(stop, kWatchPeriod) == Watcher::Wake::Closed) return;
    }
}

void finish_folder_removal(app::AppState& state, const ImportSeams& seams,
                           const std::string& folder_id, std::stop_token stop) {
    using std::chrono::milliseconds;
    seams.lower_priority();
    // No pass starts on the folder now, and one under way stops before its next file.
    seams.scans->mark_removing(folder_id);
    bool pass_done = false;
    while (!stop.stop_requested()) {
        // Background work yields to searches: nothing within 1.5 s of the latest one.
        while (std::max<int64_t>(seams.clock->now_ms() - seams.last_search_ms(), 0) <
               kSearchQuietMs) {
            if (!seams.sleep(stop, milliseconds(100))) return;
        }
        auto library = open_library(state);
        if (!library) return;  // the tombstone stays: the removal resumes at the next start
        auto next = core::next_watched_file(***library, folder_id);
        if (!next) {
            log_update_failed(next.error());
            return;
        }
        if (*next) {
            if (auto r = core::unwatch_file(***library, folder_id, **next, true); !r) {
                log_update_failed(r.error());
                return;
            }
            library.reset();
            if (!seams.sleep(stop, milliseconds(10))) return;
            continue;
        }
        if (!pass_done) {
            // A pass may still be taking in a file of the folder: its row must find the folder
            // there, and then leave with the others.
            library.reset();
            if (!seams.scans->wait_for_scan(folder_id, stop)) return;
            pass_done = true;
            continue;
        }
        if (auto r = core::drop_watched_folder(***library, folder_id); !r) {
            log_update_failed(r.error());
            return;
        }
        library.reset();
        seams.remove_open_copies();
        seams.forget_removed_sources();
        return;
    }
}

void spawn_folder_removal(app::AppState& state, const ImportSeams& seams, std::string folder_id) {
    seams.start_thread("folder-removal",
                       [&state, &seams, id = std::move(folder_id)](std::stop_token stop) {
                           finish_folder_removal(state, seams, id, stop);
                       });
}

void resume_folder_removals(app::AppState& state, const ImportSeams& seams) {
    std::vector<std::string> ids;
    {
        auto library = open_library(state);
        if (!library) return;
        auto removing = core::folders_being_removed(***library);
        if (!removing) {
            log_update_failed(removing.error());
            return;
        }
        ids = std::move(*removing);
    }
    for (std::string& id : ids) spawn_folder_removal(state, seams, std::move(id));
}

}  // namespace fennu::desktop::import
