#pragma once
// How often a window's page is loaded again after its process ended: a page whose process keeps
// ending would otherwise be reloaded for ever, each time blank for a moment.

#include <chrono>
#include <cstddef>
#include <deque>

namespace fennu::desktop::windows {

class ReloadLimit {
  public:
    using Clock = std::chrono::steady_clock;
    static constexpr std::size_t kReloads = 3;
    static constexpr std::chrono::seconds kWithin{60};

    // Whether one more reload fits: fewer than kReloads in the kWithin before `now`. A reload
    // allowed is counted.
    bool allow(Clock::time_point now) {
        while (!reloads_.empty() && now - reloads_.front() >= kWithin) reloads_.pop_front();
        if (reloads_.size() >= kReloads) return false;
        reloads_.push_back(now);
        return true;
    }
    // Reloads counted within the window, as of the last call.
    std::size_t recent() const { return reloads_.size(); }

  private:
    std::deque<Clock::time_point> reloads_;
};

}  // namespace fennu::desktop::windows
