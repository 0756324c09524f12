// The indexer's pass over fake steps, with a clock that moves only when the loop sleeps.

#include "indexing/scheduling.hpp"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

namespace fennu::desktop::indexing {
namespace {

using namespace std::chrono_literals;
using core::Feature;
using Trace = std::vector<std::string>;

// Checks which steps the indexer's loop runs in a pass, in what order, and how long it sleeps.
// FakeSteps logs the name of each step instead of doing it, and FakeTime supplies clocks that jump
// by the length of each sleep, so hours pass at once. SchedulingTest joins the two: its pass()
// clears both logs, runs one pass of the loop and returns the trace to compare. The clocks,
// switches and the loop's own memory carry over between passes, so the order of passes within a
// test matters. SearchStamp and AvailabilityCache are also tested alone, with times given by hand.
class FakeSteps final : public Steps {
  public:
    Trace trace;
    std::map<std::string, int> more;    // backfill and refresh: how many more times "more"
    std::map<std::string, bool> works;  // work steps that find an item
    core::FeatureSwitches features;
    bool saver = true;
    bool library_open = true;
    // Raising this stands for a changed row: it is part of the snapshot the loop compares.
    int64_t changes = 0;

    void retry() override { trace.push_back("retry"); }
    bool backfill() override { return step_with_more("backfill"); }
    bool refresh_vectors() override { return step_with_more("refresh"); }
    // Logged even when the library is closed. The power reading goes through the real may_run, so
    // the battery rule under test is not a fake one.
    std::optional<Conditions> snapshot(const PowerReading& power) override {
        trace.push_back("snapshot");
        if (!library_open) return std::nullopt;
        return Conditions{features, changes, may_run(power, saver), false, false, 2};
    }
    core::FeatureSwitches feature_switches() override { return features; }
    bool battery_saver_enabled() override { return saver; }
    bool text_recognition_available() override { return true; }
    bool helper_present() override { return true; }
    bool speech_ready() override { return true; }
    bool recognise_text() override { return work("ocr"); }
    bool transcribe() override { return work("speech"); }
    bool embed() override { return work("embed"); }
    bool read_video_text() override { return work("video-text"); }
    bool index_video_scenes() override { return work("scenes"); }

  private:
    // Uses up one "more" per call: a count of 2 gives true, true, then false. A name that was not
    // set starts at 0.
    bool step_with_more(const std::string& name) {
        trace.push_back(name);
        if (more[name] <= 0) return false;
        --more[name];
        return true;
    }
    // Unlike the counts above, a finding is not used up: the step reports work until the test sets
    // it to false.
    bool work(const std::string& name) {
        trace.push_back(name);
        return works[name];
    }
};

// Wall and monotonic time move together, only by the loop's sleeps (or the test).
struct FakeTime {
    int64_t wall = 1'000'000'000;
    // Starts high enough for a test to set the clock back by hours and stay above zero.
    Monotonic mono{std::chrono::hours(1000)};
    std::vector<int64_t> sleeps;
    PowerReading power;

    void advance(std::chrono::milliseconds d) {
        wall += d.count();
        mono += d;
    }
    // The functions capture this, so the FakeTime must stay where it is for as long as a loop uses
    // them.
    Seams seams() {
        return Seams{.wall_ms = [this] { return wall; },
                     .monotonic = [this] { return mono; },
                     .sleep =
                         [this](std::chrono::milliseconds d) {
                             sleeps.push_back(d.count());
                             advance(d);
                             return true;
                         },
                     .power = [this] { return power; },
                     .lower_priority = {}};
    }
    int64_t slept() const {
        int64_t total = 0;
        for (int64_t s : sleeps) total += s;
        return total;
    }
};

class SchedulingTest : public ::testing::Test {
  protected:
    FakeSteps steps;
    FakeTime time;
    SearchStamp searches;
    // Declared last because members are initialised in order and the loop takes the three above.
    Loop loop{steps, searches, time.seams()};

    Trace pass() {
        steps.trace.clear();
        time.sleeps.clear();
        EXPECT_TRUE(loop.pass());
        return steps.trace;
    }
};

PowerReading battery(std::optional<int> percent) {
    return PowerReading{true, percent, false};
}

// A full pass that found no work: the snapshot comes last, as the state that later passes are
// compared with.
const Trace kFullPass = {"backfill", "refresh",    "ocr",    "speech",
                         "embed",    "video-text", "scenes", "snapshot"};
Trace with_retry(Trace t) {
    t.insert(t.begin(), "retry");
    return t;
}

TEST_F(SchedulingTest, StartsWithTheRetryAndAFullPassThenComparesSnapshots) {
    EXPECT_EQ(pass(), with_retry(kFullPass));
    EXPECT_EQ(time.sleeps, (std::vector<int64_t>{2000}));

    // Nothing changed: only a snapshot every 2 s, until a minute has passed.
    for (int i = 0; i < 29; ++i) {
        EXPECT_EQ(pass(), (Trace{"backfill", "refresh", "snapshot"})) << i;
        EXPECT_EQ(time.sleeps, (std::vector<int64_t>{2000}));
    }
    EXPECT_EQ(pass(), kFullPass);

    // A changed row, switch or power state brings a full pass at the next look.
    Trace noticed = kFullPass;
    // The look that notices the change comes after the two upkeep steps; the snapshot at the end
    // then becomes the new basis, so the following pass is idle again.
    noticed.insert(noticed.begin() + 2, "snapshot");
    steps.changes += 1;
    EXPECT_EQ(pass(), noticed);
    EXPECT_EQ(pass(), (Trace{"backfill", "refresh", "snapshot"}));
    // No step in the trace belongs to this switch, yet it brings a full pass, because the whole
    // set of switches is compared.
    steps.features.set_off(Feature::Rerank);
    EXPECT_EQ(pass(), noticed);
    time.power = battery(10);
    // At 10 % the pass is still started by the change, but it holds back everything except text
    // recognition.
    EXPECT_EQ(pass(), (Trace{"backfill", "refresh", "snapshot", "ocr", "snapshot"}));
}

TEST_F(SchedulingTest, WorkDoneStartsTheNextPassAtOnce) {
    steps.works["ocr"] = true;
    // Pictures were found, so the text in videos is left out. The pass also ends without a
    // snapshot or a sleep.
    EXPECT_EQ(pass(), with_retry({"backfill", "refresh", "ocr", "speech", "embed", "scenes"}));
    EXPECT_TRUE(time.sleeps.empty());
    steps.works["ocr"] = false;
    steps.works["embed"] = true;
    // Text in videos waits for a pass without pictures; scenes for one without vectors.
    EXPECT_EQ(pass(), (Trace{"backfill", "refresh", "ocr", "speech", "embed", "video-text"}));
    EXPECT_TRUE(time.sleeps.empty());
}

TEST_F(SchedulingTest, UpkeepThatHasMoreStartsThePassOver) {
    steps.more["backfill"] = 2;
    steps.more["refresh"] = 1;
    // Upkeep with more to do ends the pass before the next step. The retry has run by then and is
    // not repeated when the pass starts over.
    EXPECT_EQ(pass(), (Trace{"retry", "backfill"}));
    EXPECT_EQ(pass(), (Trace{"backfill"}));
    EXPECT_EQ(pass(), (Trace{"backfill", "refresh"}));
    EXPECT_EQ(pass(), kFullPass);
}

TEST_F(SchedulingTest, RetriesHourlyAndNotWhenTheClockWentBack) {
    pass();
    // The first pass slept 2 s, so this one starts 3599 s after the retry, one second short of the
    // hour.
    time.advance(3599s - 2s);
    EXPECT_EQ(pass().front(), "backfill");
    time.mono -= 10h;  // back: not yet an hour
    EXPECT_EQ(pass().front(), "backfill");
    // Two more sleeps of 2 s have passed, so with the clock put right this pass starts 3604 s
    // after the retry.
    time.mono += 10h + 1s;
    EXPECT_EQ(pass().front(), "retry");
}

TEST_F(SchedulingTest, YieldsToARecentSearch) {
    struct Case {
        const char* name;
        std::optional<int64_t> stamp_offset;  // from now; none: no search yet
        int64_t waited_ms;
    };
    // The loop waits until 1.5 s after the search: 500 ms ago leaves 1000, and 10 s ahead gives
    // 10,000 + 1500 = 11,500.
    const Case cases[] = {
        {"no search", std::nullopt, 0},
        {"500 ms ago", -500, 1000},
        {"1.5 s ago", -1500, 0},
        {"10 s ahead", 10'000, 11'500},
        // Made before the clock was set back: counts as a search now, not one hours away.
        {"5 hours ahead", 5 * 3'600'000, 1500},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.stamp_offset) searches.stamp(time.wall + *c.stamp_offset);
        pass();
        // The wait is made of sleeps of 100 ms, so 1000 ms are 10 entries at the front of the log.
        const int64_t polls = c.waited_ms / 100;
        ASSERT_GE(time.sleeps.size(), static_cast<std::size_t>(polls));
        int64_t waited = 0;
        for (int64_t i = 0; i < polls; ++i) waited += time.sleeps[i];
        EXPECT_EQ(waited, c.waited_ms);
        // The pass itself ran before its own sleep.
        if (time.sleeps.size() > static_cast<std::size_t>(polls)) {
            // One poll too many would show here as 100 instead of the loop's own 2000.
            EXPECT_EQ(time.sleeps[polls], 2000);
        }
        time.advance(60s);  // every case starts with a full pass
    }
}

TEST_F(SchedulingTest, BatterySaverHoldsBackAllButTextRecognition) {
    struct Case {
        const char* name;
        PowerReading power;
        bool saver;
        bool held;
    };
    // The limit is below 30 %, and it counts on battery alone. Low-power mode holds work back even
    // on mains, and a saver that is off lifts both.
    const Case cases[] = {
        {"battery at 29 %", battery(29), true, true},
        {"battery at 30 %", battery(30), true, false},
        {"battery, charge unknown", battery(std::nullopt), true, false},
        {"mains at 5 %", PowerReading{false, 5, false}, true, false},
        {"low-power mode", PowerReading{false, std::nullopt, true}, true, true},
        {"low-power mode, saver stored as 0", PowerReading{false, std::nullopt, true}, false,
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        time.power = c.power;
        steps.saver = c.saver;
        // A minute later the pass is full without a look first, so the trace has no snapshot in
        // the middle.
        time.advance(60s);
        const Trace expected = c.held ? Trace{"backfill", "refresh", "ocr", "snapshot"} : kFullPass;
        Trace got = pass();
        // The retry opens the first case alone, as the later ones fall within the same hour; it is
        // dropped so that one expectation fits them all.
        if (got.front() == "retry") got.erase(got.begin());
        EXPECT_EQ(got, expected);
    }
}

TEST_F(SchedulingTest, SwitchedOffFeaturesSkipTheirSteps) {
    steps.features.set_off(Feature::ImageText);
    steps.features.set_off(Feature::Speech);
    steps.features.set_off(Feature::Visual);
    // Text recognition, speech, video text and scenes drop out; embedding stays until Meaning is
    // switched off too.
    EXPECT_EQ(pass(), with_retry({"backfill", "refresh", "embed", "snapshot"}));
    steps.features.set_off(Feature::Meaning);
    time.advance(60s);
    EXPECT_EQ(pass(), (Trace{"backfill", "refresh", "snapshot"}));
}

TEST_F(SchedulingTest, WithoutALibraryEveryPassIsFull) {
    steps.library_open = false;
    pass();
    // Only 2 s have passed, but without a snapshot there is nothing to compare, so the loop cannot
    // call the pass idle.
    EXPECT_EQ(pass(), kFullPass);
    // It still sleeps between passes, so a closed library does not keep it spinning.
    EXPECT_EQ(time.sleeps, (std::vector<int64_t>{2000}));
}

TEST(SearchStampTest, AStampFarAheadCountsAsASearchWhenFirstSeen) {
    SearchStamp stamp;
    stamp.stamp(10'000'000);
    // A stamp in the future gives 0 and not a negative time.
    EXPECT_EQ(stamp.elapsed(10'000'000 - 60'000), 0);  // 60 s ahead: an ordinary future stamp
    // The stamp is 9,000 s ahead of this time, so it is taken as made at 1,000,000 and stops being
    // recent 1500 ms later, at 1,001,500.
    EXPECT_TRUE(stamp.recent(1'000'000));              // far ahead: a search "now"
    EXPECT_TRUE(stamp.recent(1'001'499));
    EXPECT_FALSE(stamp.recent(1'001'500));
    stamp.stamp(20'000'000);  // a new search is judged afresh
    EXPECT_TRUE(stamp.recent(1'002'000));
}

TEST(AvailabilityCacheTest, TestsAgainOnlyAfterTenMinutes) {
    int tests = 0;
    // Odd calls give true and even ones false, so a second test shows in the result as well as in
    // the count.
    AvailabilityCache cache([&tests] { return ++tests % 2 == 1; });
    const Monotonic t0{std::chrono::hours(5)};
    EXPECT_TRUE(cache.get(t0));
    EXPECT_TRUE(cache.get(t0 + 599s));
    EXPECT_TRUE(cache.get(t0 - 1h));  // a clock that went back keeps the result
    EXPECT_EQ(tests, 1);
    // Exactly 600 s is enough for a new test, whose result replaces the kept one.
    EXPECT_FALSE(cache.get(t0 + 600s));
    EXPECT_EQ(tests, 2);
}

}  // namespace
}  // namespace fennu::desktop::indexing
