#include "windows/reload_limit.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace fennu::desktop::windows {
namespace {

using std::chrono::seconds;

TEST(ReloadLimit, AFewReloadsWithinAMinuteThenNoneUntilTheOldestIsAMinuteAgo) {
    struct Case {
        std::vector<int> at;  // seconds of each ended process
        std::vector<bool> reloaded;
    };
    const std::vector<Case> cases = {
        {{0, 1, 2, 3, 4}, {true, true, true, false, false}},
        // The first reload leaves the minute: one more fits, then none again.
        {{0, 10, 20, 59, 60, 61}, {true, true, true, false, true, false}},
        // Spread out, every one is reloaded.
        {{0, 30, 61, 92, 123, 154}, {true, true, true, true, true, true}},
        // A refusal is not counted against the next minute.
        {{0, 0, 0, 0, 0, 0, 60}, {true, true, true, false, false, false, true}},
    };
    for (const Case& c : cases) {
        ReloadLimit limit;
        const ReloadLimit::Clock::time_point start{};
        std::vector<bool> reloaded;
        for (int s : c.at) reloaded.push_back(limit.allow(start + seconds(s)));
        EXPECT_EQ(reloaded, c.reloaded) << c.at.size() << " ends, last at " << c.at.back();
    }
}

}  // namespace
}  // namespace fennu::desktop::windows
