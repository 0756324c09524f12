// The folder watcher over the platform's real file access: a file created in a watched folder
// reaches the library through an inotify event, with no pass of its own asked for; a change the
// watch had not reported yet when a folder command replaced it; the watch is replaced and closed
// while its folder keeps changing.
#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "fennu/platform/file_access.hpp"
#include "hang_guard.hpp"
#include "import/commands.hpp"
#include "import/import_fixture.hpp"
#include "import/watcher.hpp"

namespace fennu::desktop::import {
namespace {

class NoLauncher final : public platform::DesktopLauncher {
  public:
    bool open_uri(const std::string&) override { return false; }
    bool show_item(const std::string&) override { return false; }
};

TEST(LiveWatch, ANewFileEntersTheLibraryAndThePageIsTold) {
    testing::ImportFixture f;
    f.seams.files = std::make_shared<platform::LinuxFileAccess>(std::make_shared<NoLauncher>(),
                                                                platform::FolderWatchOptions{50});
    std::atomic<int> told{0};
    f.seams.library_changed = [&] { ++told; };
    f.seams.monotonic_ms = [] {
        return std::chrono::duration_cast<std::chrono::milliseconds>(
                   std::chrono::steady_clock::now().time_since_epoch())
            .count();
    };
    {
        auto access = f.app.state->lock_library();
        auto bookmark = f.seams.files->make_bookmark(f.root().string());
        ASSERT_TRUE(bookmark);
        ASSERT_TRUE(core::insert_watched_folder(**(*access), *bookmark, "watched"));
    }
    Watcher watcher(f.seams);
    watcher.restart_live_watch(*f.app.state);
    std::jthread thread(
        [&](std::stop_token stop) { run_folder_watcher(*f.app.state, watcher, stop); });
    // The first pass finds the folder empty; only the folder event brings the new file.
    while (told.load() == 0 && f.count("SELECT count(*) FROM watched_files") == 0) {
        f.write("new.txt", "arrived by inotify");
        break;
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (f.count("SELECT count(*) FROM memories") == 0 &&
           std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(f.count("SELECT count(*) FROM memories"), 1);
    while (told.load() == 0 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_GE(told.load(), 1);
    watcher.close();
}

// A file arrives in one watched folder, and another is removed before the watch reports it: the
// removal's new watch began after the change and never tells of it, so the replacement that
// ended the old watch asks for the pass itself. The latency is long here, so that only that
// request can wake the watcher within the test.
TEST(LiveWatch, AChangeSeenJustBeforeAFolderIsRemovedIsLookedAtAtOnce) {
    testing::ImportFixture f;
    f.seams.files = std::make_shared<platform::LinuxFileAccess>(
        std::make_shared<NoLauncher>(), platform::FolderWatchOptions{60'000});
    const std::filesystem::path other = f.dir / "other";
    std::filesystem::create_directories(other);
    const auto watch = [&](const std::filesystem::path& folder, const std::string& name) {
        auto bookmark = f.seams.files->make_bookmark(folder.string());
        EXPECT_TRUE(bookmark);
        auto access = f.app.state->lock_library();
        return core::insert_watched_folder(**(*access), bookmark.value(), name).value();
    };
    watch(f.root(), "watched");
    const std::string other_id = watch(other, "other");
    Watcher watcher(f.seams);
    watcher.restart_live_watch(*f.app.state);
    EXPECT_EQ(watcher.wait({}, std::chrono::milliseconds(0)), Watcher::Wake::Timeout)
        << "the first watch ended none, and nothing changed";

    // Written beside the folder, then moved in whole.
    std::ofstream(f.dir / "note.txt") << "arrived just before the removal";
    std::filesystem::rename(f.dir / "note.txt", f.root() / "note.txt");
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(remove_watched_folder(*f.app.state, watcher, other_id,
                                    {"Stop watching?", "Files stay.", "Stop", "Cancel"}),
              (nlohmann::ordered_json{{"state", "done"}}));
    EXPECT_EQ(watcher.wait({}, std::chrono::milliseconds(0)), Watcher::Wake::Token);
    f.pass();
    EXPECT_EQ(f.count("SELECT count(*) FROM memories"), 1);
    watcher.close();
}

// A folder being unpacked or synced into while folders are added and removed: the watch reports
// a change (its callback asks for a pass) at the moment it is replaced or closed. Reported a
// millisecond after the first change, so that moment comes often.
TEST(LiveWatch, ReplacingAndClosingItWhileItsFolderChangesNeverHangs) {
    testing::ImportFixture f;
    f.seams.files = std::make_shared<platform::LinuxFileAccess>(std::make_shared<NoLauncher>(),
                                                                platform::FolderWatchOptions{1});
    f.write("sub/kept.txt", "below the top");
    f.watch();
    // A folder of folders moved in and out again and again: the watch walks it from its own
    // thread each time it comes in, and reports the change a moment later.
    const std::filesystem::path outside = f.dir / "unpacked";
    for (int i = 0; i < 50; ++i) std::filesystem::create_directories(outside / std::to_string(i));
    std::jthread churn([&](std::stop_token stop) {
        while (!stop.stop_requested()) {
            std::filesystem::rename(outside, f.root() / "unpacked");
            std::filesystem::rename(f.root() / "unpacked", outside);
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
    });
    constexpr int kWatchers = 200;
    constexpr int kReplacements = 5;
    desktop::testing::ends_within(std::chrono::seconds(240), "replacing a live watch", [&] {
        for (int w = 0; w < kWatchers; ++w) {
            Watcher watcher(f.seams);
            // The watcher thread's side: it waits for requests on the same lock.
            std::jthread waits([&](std::stop_token stop) {
                while (watcher.wait(stop, std::chrono::milliseconds(1)) != Watcher::Wake::Closed) {
                }
            });
            // Another folder command replacing it at the same time.
            std::jthread also_replaces([&] {
                for (int r = 0; r < kReplacements; ++r) watcher.restart_live_watch(*f.app.state);
            });
            for (int r = 0; r < kReplacements; ++r) watcher.restart_live_watch(*f.app.state);
            also_replaces.join();
            watcher.close();
        }
    });
    churn.request_stop();
    churn.join();

    // The watch left in place still reports.
    Watcher watcher(f.seams);
    watcher.restart_live_watch(*f.app.state);
    f.write("sub/after.txt", "reported");
    EXPECT_EQ(watcher.wait({}, std::chrono::seconds(60)), Watcher::Wake::Token);
    watcher.close();
}

}  // namespace
}  // namespace fennu::desktop::import
