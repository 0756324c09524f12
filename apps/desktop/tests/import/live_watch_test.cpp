// The folder watcher over the platform's real file access: a file created in a watched folder
// reaches the library through an inotify event, with no pass of its own asked for.
#include <gtest/gtest.h>

#include <thread>

#include "fennu/platform/file_access.hpp"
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

}  // namespace
}  // namespace fennu::desktop::import
