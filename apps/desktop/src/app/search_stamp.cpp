/*
 * Works out the age of the latest search stamp, swapping one over a minute ahead for the time it
 * was first noticed.
 */
#include "app/search_stamp.hpp"

namespace fennu::desktop::indexing {

int64_t SearchStamp::elapsed(int64_t now_ms) {
    int64_t stamp = latest_.load();
    if (stamp > now_ms && stamp - now_ms > kStampAheadMs) {
        std::lock_guard lock(mutex_);
        // The same stamp keeps its first sighting, so its age grows from 0 instead of restarting
        // at each call.
        if (!ahead_ || ahead_->first != stamp) ahead_.emplace(stamp, now_ms);
        stamp = ahead_->second;
    }
    return now_ms > stamp ? now_ms - stamp : 0;
}

}  // namespace fennu::desktop::indexing
