#include "app/lock_file.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <vector>

#include "fennu/base/testing/files.hpp"
#include "toolkit.hpp"

namespace fennu::desktop::app {
namespace {

namespace fs = std::filesystem;
using fennu::base::testing::TempDir;

// A clock that moves only when the lock sleeps.
struct FakeTime {
    std::chrono::steady_clock::time_point now{};
    int sleeps = 0;
    LockSeams seams() {
        return {[this] { return now; },
                [this](std::chrono::milliseconds d) {
                    ++sleeps;
                    now += d;
                },
                {}};
    }
};

class LockFileTest : public ::testing::Test {
  protected:
    TempDir dir_;
    std::shared_ptr<log::MemorySink> sink_ = std::make_shared<log::MemorySink>();
    log::SinkScope scope_{sink_};
};

TEST_F(LockFileTest, ASecondCopySeesAnotherCopyAfterJustUnderThreeSeconds) {
    FakeTime first_time;
    LockResult first = take_library_lock(dir_ / "data", first_time.seams());
    ASSERT_EQ(first.kind, LockResult::Kind::Held);
    EXPECT_EQ(first_time.sleeps, 0);
    EXPECT_EQ(fennu::base::testing::mode_of(dir_ / "data/fennu.lock"), 0600);

    // flock belongs to the open file: a second open in this process is refused like a second copy.
    FakeTime second_time;
    LockResult second = take_library_lock(dir_ / "data", second_time.seams());
    EXPECT_EQ(second.kind, LockResult::Kind::AnotherCopy);
    EXPECT_FALSE(second.lock.has_value());
    EXPECT_EQ(second_time.sleeps, 30);  // gives up at the first try past 2 whole seconds
    EXPECT_TRUE(sink_->contains("another copy of Fennu is using this library; quitting"));

    // Unlocked for a relaunch, the next copy takes it at once.
    first.lock->unlock();
    FakeTime third_time;
    EXPECT_EQ(take_library_lock(dir_ / "data", third_time.seams()).kind, LockResult::Kind::Held);
    EXPECT_EQ(third_time.sleeps, 0);
}

// A second launch is the user asking for the window: when the running copy takes that request the
// new one gives way at once; else it retries as before and asks once more at the end.
TEST_F(LockFileTest, ASecondCopyGivesWayAtOnceWhenTheRunningCopyTakesItsRequest) {
    FakeTime first_time;
    LockResult first = take_library_lock(dir_ / "data", first_time.seams());
    ASSERT_EQ(first.kind, LockResult::Kind::Held);

    struct Case {
        std::vector<bool> answers;  // the running copy's, in order
        int sleeps;
        bool handed_over;
        std::size_t asked;
    };
    const Case cases[] = {
        {{true}, 0, true, 1},
        {{false, true}, 30, true, 2},
        {{false, false}, 30, false, 2},
    };
    for (const Case& c : cases) {
        FakeTime time;
        LockSeams seams = time.seams();
        std::size_t asked = 0;
        seams.hand_over = [&] { return c.answers.at(asked++); };
        LockResult second = take_library_lock(dir_ / "data", seams);
        EXPECT_EQ(second.kind, LockResult::Kind::AnotherCopy);
        EXPECT_EQ(time.sleeps, c.sleeps);
        EXPECT_EQ(second.handed_over, c.handed_over);
        EXPECT_EQ(asked, c.asked);
    }

    // A free lock asks nobody.
    first.lock.reset();
    FakeTime time;
    LockSeams seams = time.seams();
    seams.hand_over = [] {
        ADD_FAILURE() << "asked with the lock free";
        return true;
    };
    EXPECT_EQ(take_library_lock(dir_ / "data", seams).kind, LockResult::Kind::Held);
}

TEST_F(LockFileTest, AFolderThatCannotBeMadeIsWarnedAndTheRunGoesOn) {
    { std::ofstream(dir_ / "file") << "x"; }
    EXPECT_EQ(take_library_lock(dir_ / "file" / "data").kind, LockResult::Kind::NotTaken);
    EXPECT_TRUE(sink_->contains("could not take the library lock"));
    EXPECT_EQ(take_library_lock(std::nullopt).kind, LockResult::Kind::NotTaken);
}

// A symlink where the lock belongs (refused by O_NOFOLLOW) must not leave two copies
// both running without the lock: the first replaces it and holds the lock, the second waits.
TEST_F(LockFileTest, AnUnusableLockEntryIsReplacedSoOnlyOneCopyHoldsTheLibrary) {
    struct Case {
        const char* name;
        std::function<void(const fs::path&)> make;
    };
    const Case cases[] = {
        {"symlink to nothing", [](const fs::path& p) { fs::create_symlink("elsewhere", p); }},
        {"symlink to a file",
         [this](const fs::path& p) {
             std::ofstream(dir_ / "victim") << "keep";
             fs::create_symlink(dir_ / "victim", p);
         }},
    };
    for (const Case& c : cases) {
        const fs::path data = dir_ / c.name;
        fs::create_directories(data);
        c.make(data / "fennu.lock");

        FakeTime first_time;
        LockResult first = take_library_lock(data, first_time.seams());
        ASSERT_EQ(first.kind, LockResult::Kind::Held) << c.name;
        EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(data / "fennu.lock"))) << c.name;

        FakeTime second_time;
        EXPECT_EQ(take_library_lock(data, second_time.seams()).kind, LockResult::Kind::AnotherCopy)
            << c.name;
    }
    EXPECT_EQ(fennu::base::testing::file_prefix(dir_ / "victim", 10), "keep");
    EXPECT_TRUE(sink_->contains("replaced an unusable library lock entry"));
}

// A folder at the lock's name is not ours to remove: the lock is not taken.
TEST_F(LockFileTest, AFolderAtTheLockNameIsNotTaken) {
    fs::create_directories(dir_ / "data" / "fennu.lock" / "inside");
    EXPECT_EQ(take_library_lock(dir_ / "data").kind, LockResult::Kind::NotTaken);
    EXPECT_TRUE(fs::exists(dir_ / "data" / "fennu.lock" / "inside"));
}

}  // namespace
}  // namespace fennu::desktop::app
