/*
 * Polls the disk on the caller's thread until `sleep` returns false, and compares each look with
 * the last; `sleep` must be set, the other seams may be empty.
 */
#include "library/disk_room.hpp"

#include "app/disk_room.hpp"
#include "toolkit.hpp"

namespace fennu::desktop::library {

void watch_disk_room(app::AppState& state, const DiskRoomSeams& seams) {
    // This reading is only the baseline: a disk already full here is not logged or told.
    bool room = app::room_for_new_content(state);
    while (seams.sleep(kDiskRoomEvery)) {
        const bool now = app::room_for_new_content(state);
        if (now && seams.looked) seams.looked();
        if (now == room) continue;
        room = now;
        if (room)
            log::info("fennu_desktop_lib::library", "the disk has room again: adding goes on");
        else
            log::warn("fennu_desktop_lib::library", "the disk is full: nothing new is added");
        if (seams.changed) seams.changed();
        if (room && seams.room_back) seams.room_back();
    }
}

}  // namespace fennu::desktop::library
