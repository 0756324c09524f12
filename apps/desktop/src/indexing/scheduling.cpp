#include "indexing/scheduling.hpp"

namespace fennu::desktop::indexing {

bool may_run(const PowerReading& power, bool battery_saver) {
    return !(constrained(power) && battery_saver);
}

bool wait_for_searches(SearchStamp& searches, const Seams& seams) {
    while (searches.recent(seams.wall_ms()))
        if (!seams.sleep(kSearchPoll)) return false;
    return true;
}

bool Loop::since_at_least(Monotonic earlier, std::chrono::seconds span) const {
    const Monotonic now = seams_.monotonic();
    return now >= earlier && now - earlier >= span;  // a clock that went back: not yet
}

bool Loop::pass() {
    if (!last_retry_ || since_at_least(*last_retry_, kRetryEvery)) {
        // Stamped first: a retry that fails is not tried again for an hour.
        last_retry_ = seams_.monotonic();
        steps_.retry();
    }
    if (!wait_for_searches(searches_, seams_)) return false;
    // On a full disk what the steps store would take the room kept for forgetting: nothing is
    // picked, so nothing is booked as failed, and the next wake looks again.
    if (!steps_.room_to_write()) {
        idle_.reset();
        return seams_.sleep(kIdleSleep);
    }
    if (steps_.backfill()) return true;
    if (steps_.refresh_vectors()) return true;

    const PowerReading power = seams_.power();
    if (idle_ && !since_at_least(idle_->at, kFullPassEvery)) {
        const auto now = steps_.snapshot(power);
        if (now && *now == idle_->conditions) return seams_.sleep(kIdleSleep);
    }

    const core::FeatureSwitches features = steps_.feature_switches();
    using core::Feature;
    bool worked = false;
    bool recognised = false;
    if (features.is_on(Feature::ImageText) && steps_.text_recognition_available() &&
        steps_.helper_present())
        worked |= (recognised = steps_.recognise_text());
    // Text in new pictures stays searchable at once; the rest waits for the mains.
    if (may_run(power, steps_.battery_saver_enabled())) {
        if (features.is_on(Feature::Speech) && steps_.speech_ready()) worked |= steps_.transcribe();
        bool embedded = false;
        if (features.is_on(Feature::Meaning) || features.is_on(Feature::Visual))
            worked |= (embedded = steps_.embed());
        if (features.is_on(Feature::ImageText) && !recognised && steps_.helper_present())
            worked |= steps_.read_video_text();
        if (features.is_on(Feature::Visual) && !embedded) worked |= steps_.index_video_scenes();
    }
    if (worked) {
        idle_.reset();
        return true;
    }
    if (auto conditions = steps_.snapshot(power))
        idle_ = IdlePoint{seams_.monotonic(), *conditions};
    else
        idle_.reset();
    return seams_.sleep(kIdleSleep);
}

void Loop::run() {
    if (seams_.lower_priority) seams_.lower_priority();
    while (pass()) {
    }
}

bool AvailabilityCache::get(Monotonic now) {
    std::lock_guard lock(mutex_);
    const bool fresh =
        tested_at_ && (now < *tested_at_ || now - *tested_at_ < std::chrono::seconds(600));
    if (!fresh) {
        value_ = test_();
        tested_at_ = now;
    }
    return value_;
}

}  // namespace fennu::desktop::indexing
