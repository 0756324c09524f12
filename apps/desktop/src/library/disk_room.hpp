#pragma once
// The look at the library's disk that notices room coming back from outside the application (a
// download deleted, a bin emptied): paused work goes on and the page drops its note, without
// waiting for the next change to the library.

#include <chrono>
#include <functional>

#include "app/state.hpp"

namespace fennu::desktop::library {

inline constexpr std::chrono::seconds kDiskRoomEvery{30};

struct DiskRoomSeams {
    // False when the application is quitting.
    std::function<bool(std::chrono::milliseconds)> sleep;
    // Room for new content came back, or went: the page reads the status again.
    std::function<void()> changed;
    // Room came back: the work that paused for it goes on (the watched folders' pass).
    std::function<void()> room_back;
    // Each look that finds room: work that waits for more of it than it had may go on (a watched
    // file too large for the room it met).
    std::function<void()> looked;
};

// Looks every kDiskRoomEvery until quitting, telling each change of the room.
void watch_disk_room(app::AppState& state, const DiskRoomSeams& seams);

}  // namespace fennu::desktop::library
