/*
 * Tests how changes in watched folders are reported: first the timing rule alone, with made-up
 * clock values, then real folders in a temporary directory. The first change opens a window of
 * fixed length, later ones join it, and one report comes when it ends. The callback runs on
 * another thread while the test blocks, so results pass through a mutex and a condition variable.
 * The watch that is returned owns the reporting, and releasing it stops the calls.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "fake_launcher.hpp"
#include "fennu/base/testing/files.hpp"
#include "fennu/platform/file_access.hpp"

namespace fennu::platform {
namespace {

using base::testing::TempDir;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

TEST(ChangeCoalescerTest, OneReportPerWindowOpenedByTheFirstChange) {
    ChangeCoalescer c(2000);
    // With no change pending there is no wait time at all, which is not the same as a wait of 0.
    EXPECT_FALSE(c.wait_ms(0));
    EXPECT_FALSE(c.take_due(10'000));

    // The window ends at 1000 + 2000 = 3000, and the later changes do not move it. At 1500 there
    // are 1500 ms left, at 2999 it is still one too early.
    c.on_change(1000);
    c.on_change(1500);  // a burst joins the open window
    c.on_change(2999);
    EXPECT_EQ(c.wait_ms(1500), 1500);
    EXPECT_FALSE(c.take_due(2999));
    // Taking the report also closes the window, so the next call finds nothing.
    EXPECT_TRUE(c.take_due(3000));
    EXPECT_FALSE(c.take_due(3001));  // reported once
    EXPECT_FALSE(c.wait_ms(3001));

    c.on_change(5000);  // a later change opens a new window
    EXPECT_EQ(c.wait_ms(5000), 2000);
    EXPECT_TRUE(c.take_due(7000));
}

// Counts callback calls and lets the test wait for them without fixed sleeps.
struct Counter {
    std::mutex mutex;
    std::condition_variable changed;
    int calls = 0;

    // The callback keeps a pointer to this counter, so the counter must outlive the watch. In the
    // fixture it does, as each watch is a local of the test body.
    std::function<void()> callback() {
        return [this] {
            std::lock_guard l(mutex);
            ++calls;
            changed.notify_all();
        };
    }
    // Calls made before the wait count as well. Tests also use it the other way round: false after
    // the full limit means that too few calls came.
    bool wait_for_calls(int n, std::chrono::milliseconds limit) {
        std::unique_lock l(mutex);
        return changed.wait_for(l, limit, [&] { return calls >= n; });
    }
    int count() {
        std::lock_guard l(mutex);
        return calls;
    }
};

// Short, to keep the tests quick; a silence of three delays is 450 ms.
constexpr int64_t kLatencyMs = 150;

struct FolderWatchTest : ::testing::Test {
    TempDir dir;
    LinuxFileAccess access{std::make_shared<testing::FakeLauncher>(), {kLatencyMs}};
    Counter counter;

    Bookmark folder(const std::string& name) {
        // The folder must exist first, as no bookmark can be made of a missing path.
        fs::create_directories(dir / name);
        return access.make_bookmark((dir / name).string()).value();
    }
    void touch(const fs::path& path) { std::ofstream(path) << "x"; }
};

TEST_F(FolderWatchTest, NoReachableFolderIsGone) {
    EXPECT_EQ(access.watch_folders({}, counter.callback()).error(), PlatformError::Kind::Gone);
    const Bookmark b = folder("gone");
    fs::remove(dir / "gone");
    // One folder that was removed and one bookmark whose bytes are no bookmark: neither can be
    // watched, so there is nothing to start.
    const std::vector<Bookmark> list{b, Bookmark{1, 2, 3}};
    EXPECT_EQ(access.watch_folders(list, counter.callback()).error(), PlatformError::Kind::Gone);
}

TEST_F(FolderWatchTest, ABurstOfChangesGivesOneCallAfterTheDelay) {
    // A folder that is gone does not spoil the list as long as another one can be reached.
    const Bookmark gone = folder("gone");
    fs::remove(dir / "gone");
    touch(dir / "watched" / "before.txt");  // made before the watch: never reported
    const std::vector<Bookmark> list{gone, folder("watched")};
    auto watch = access.watch_folders(list, counter.callback());
    ASSERT_TRUE(watch.has_value());
    // Nothing changed yet: no call even after more than one delay.
    EXPECT_FALSE(counter.wait_for_calls(1, std::chrono::milliseconds(3 * kLatencyMs)));

    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < 10; ++i) touch(dir / "watched" / ("f" + std::to_string(i)));
    ASSERT_TRUE(counter.wait_for_calls(1, 10s));
    // The clock was started before the first change, so the time measured should not fall below
    // the delay of 150 ms; 5 ms are allowed for rounding.
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(kLatencyMs - 5));
    EXPECT_FALSE(counter.wait_for_calls(2, std::chrono::milliseconds(3 * kLatencyMs)));
    EXPECT_EQ(counter.count(), 1);

    // A change in a folder made after the watch started is seen too.
    fs::create_directories(dir / "watched" / "sub");
    ASSERT_TRUE(counter.wait_for_calls(2, 10s));
    // Lets a late report about the new folder arrive before the count is taken, so that the next
    // increase belongs to deep.txt.
    std::this_thread::sleep_for(std::chrono::milliseconds(2 * kLatencyMs));
    const int before = counter.count();
    touch(dir / "watched" / "sub" / "deep.txt");
    ASSERT_TRUE(counter.wait_for_calls(before + 1, 10s));
}

TEST_F(FolderWatchTest, NoCallAfterRelease) {
    const std::vector<Bookmark> list{folder("watched")};
    auto watch = access.watch_folders(list, counter.callback());
    ASSERT_TRUE(watch.has_value());
    touch(dir / "watched" / "a");
    // The arrow reaches through the result to the pointer inside it, so this destroys the watch
    // itself.
    watch->reset();  // released while a report is still pending
    touch(dir / "watched" / "b");
    EXPECT_FALSE(counter.wait_for_calls(1, std::chrono::milliseconds(3 * kLatencyMs)));
}

TEST_F(FolderWatchTest, ReleasingFromInsideTheCallbackIsSafe) {
    const std::vector<Bookmark> list{folder("watched")};
    std::unique_ptr<FolderWatch> watch;
    std::mutex mutex;
    std::condition_variable released;
    bool done = false;
    auto result = access.watch_folders(list, [&] {
        std::lock_guard l(mutex);
        // Destroys the watch while its own callback is running. A release that waited for that
        // callback to end would hang here.
        watch.reset();
        done = true;
        released.notify_all();
    });
    ASSERT_TRUE(result.has_value());
    {
        // The callback uses `watch` from another thread, so it is filled under the same mutex, and
        // before the change that sets the callback off.
        std::lock_guard l(mutex);
        watch = std::move(*result);
    }
    touch(dir / "watched" / "a");
    std::unique_lock l(mutex);
    // `done` is set after the release, so seeing it proves that the release returned.
    EXPECT_TRUE(released.wait_for(l, 10s, [&] { return done; }));
}

}  // namespace
}  // namespace fennu::platform
