#pragma once
// The time of the latest interactive search, which background work yields to: the indexer and
// folder removals wait until it is 1.5 s old. Written by the search commands, read by the rest.

#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>

namespace fennu::desktop::indexing {

inline constexpr int64_t kSearchQuietMs = 1'500;
// A stamp further ahead than this was made before the clock was set back: it counts as a search
// made when it was first seen that way, so a clock change never holds background work for long.
inline constexpr int64_t kStampAheadMs = 60'000;

class SearchStamp {
  public:
    // Wall-clock milliseconds of a search that is starting.
    void stamp(int64_t now_ms) { latest_.store(now_ms); }
    int64_t latest() const { return latest_.load(); }

    // Milliseconds since the latest search at `now_ms`; 0 when it lies ahead.
    int64_t elapsed(int64_t now_ms);
    // Less than 1.5 s since the latest search.
    bool recent(int64_t now_ms) { return elapsed(now_ms) < kSearchQuietMs; }

  private:
    std::atomic<int64_t> latest_{0};
    std::mutex mutex_;
    // A stamp found far ahead, and the time at which it was first found so.
    std::optional<std::pair<int64_t, int64_t>> ahead_;
};

}  // namespace fennu::desktop::indexing
