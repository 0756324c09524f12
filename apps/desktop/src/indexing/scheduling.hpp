#pragma once
// The indexer's thread: the order of the steps in a pass, yielding to searches, the power rule,
// and when a pass runs in full or only checks whether anything changed. Every clock, sleep and
// the power reading are given, so tests move time themselves.

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>

#include "app/power.hpp"
#include "app/search_stamp.hpp"
#include "fennu/core/settings.hpp"

namespace fennu::desktop::indexing {

using Monotonic = std::chrono::steady_clock::time_point;

inline constexpr std::chrono::milliseconds kSearchPoll{100};
inline constexpr std::chrono::milliseconds kIdleSleep{2'000};
inline constexpr std::chrono::seconds kFullPassEvery{60};
inline constexpr std::chrono::seconds kRetryEvery{3'600};
using app::constrained;
using app::PowerReading;

// Whether the work that battery saver can hold back may run.
bool may_run(const PowerReading& power, bool battery_saver);

// Everything whose change can make new work appear or let held-back work go.
struct Conditions {
    core::FeatureSwitches features;
    int64_t changes = 0;  // rows changed through the library's connection
    bool may_run = true;
    bool speech_ready = false;
    bool search_ready = false;
    uint8_t runtime_status = 0;  // NeedsModels, Starting, Ready, Unavailable
    bool operator==(const Conditions&) const = default;
};

struct Seams {
    std::function<int64_t()> wall_ms;
    std::function<Monotonic()> monotonic;
    // False when the application is quitting: the loop then ends.
    std::function<bool(std::chrono::milliseconds)> sleep;
    std::function<PowerReading()> power;
    std::function<void()> lower_priority;  // the calling thread, once at start
};

// The steps of a pass and what they read. Steps log their own failures; the `bool` of a work
// step says whether it did work.
class Steps {
  public:
    virtual ~Steps() = default;
    virtual void retry() = 0;
    // Whether the library has room for what the steps store; false while the disk is full.
    virtual bool room_to_write() { return true; }
    virtual bool backfill() = 0;         // more remains
    virtual bool refresh_vectors() = 0;  // more remains
    // None when no library is open.
    virtual std::optional<Conditions> snapshot(const PowerReading& power) = 0;
    virtual core::FeatureSwitches feature_switches() = 0;
    virtual bool battery_saver_enabled() = 0;
    virtual bool text_recognition_available() = 0;
    virtual bool helper_present() = 0;
    virtual bool speech_ready() = 0;  // models installed and the speech program found
    virtual bool recognise_text() = 0;
    virtual bool transcribe() = 0;
    virtual bool embed() = 0;  // results applied
    virtual bool read_video_text() = 0;
    virtual bool index_video_scenes() = 0;
};

// Waits while a search is recent, in polls of 100 ms; false when quitting.
bool wait_for_searches(SearchStamp& searches, const Seams& seams);

class Loop {
  public:
    Loop(Steps& steps, SearchStamp& searches, Seams seams)
        : steps_(steps), searches_(searches), seams_(std::move(seams)) {}

    // One pass, or the part of one that ran before it started over; false when quitting.
    bool pass();
    // Lowers the thread's priority, then passes until quitting.
    void run();

  private:
    struct IdlePoint {
        Monotonic at;
        Conditions conditions;
    };
    bool since_at_least(Monotonic earlier, std::chrono::seconds span) const;

    Steps& steps_;
    SearchStamp& searches_;
    Seams seams_;
    std::optional<Monotonic> last_retry_;
    std::optional<IdlePoint> idle_;
};

// A yes-or-no that is costly to find out, kept for 600 s; a clock that went back keeps it.
class AvailabilityCache {
  public:
    explicit AvailabilityCache(std::function<bool()> test) : test_(std::move(test)) {}
    bool get(Monotonic now);

  private:
    std::function<bool()> test_;
    std::mutex mutex_;
    std::optional<Monotonic> tested_at_;
    bool value_ = false;
};

}  // namespace fennu::desktop::indexing
