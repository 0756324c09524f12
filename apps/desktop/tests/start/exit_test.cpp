#include "start/exit.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <future>
#include <thread>

#include "app/app_fixture.hpp"
#include "start/temporary_copies.hpp"

namespace fennu::desktop::app {
namespace {

namespace fs = std::filesystem;

class ExitTest : public ::testing::Test, public testing::AppFixture {
  protected:
    fs::path base() {
        auto base = fennu::base::private_temp_base();
        EXPECT_TRUE(base.has_value());
        return *base;
    }
    static void put(const fs::path& file) {
        fs::create_directories(file.parent_path());
        std::ofstream(file) << "plaintext";
    }

    std::shared_ptr<log::MemorySink> sink_ = std::make_shared<log::MemorySink>();
    log::SinkScope sink_scope_{sink_};
};

TEST_F(ExitTest, TheCleanUpEndsTheHelpersAndRemovesEveryCopyAndWorkFolderOnce) {
    const fs::path copies[] = {
        base() / kOpenCopiesFolder / "report.pdf",
        base() / kQuickLookFolder / "0" / "photo.jpg",
        base() / "Fennu media" / "1-2-3" / "input",
        base() / "fennu-media-7" / "frame.jpg",
    };
    for (const fs::path& copy : copies) put(copy);
    int ended = 0;
    ExitCleanup cleanup([&ended] { ++ended; });

    EXPECT_TRUE(cleanup.run());
    for (const fs::path& copy : copies) EXPECT_FALSE(fs::exists(copy.parent_path())) << copy;
    EXPECT_EQ(ended, 1);
    EXPECT_TRUE(sink_->lines().empty());

    // Whichever way out comes second finds it done, also on another thread.
    put(copies[0]);
    std::jthread other([&cleanup] { EXPECT_FALSE(cleanup.run()); });
    other.join();
    EXPECT_FALSE(cleanup.run());
    EXPECT_EQ(ended, 1);
    EXPECT_TRUE(fs::exists(copies[0]));
}

TEST_F(ExitTest, ACopiesFolderThatIsALinkGoesWithoutWhatItPointsAt) {
    const fs::path outside = dir / "outside";
    put(outside / "keep.txt");
    fs::create_directories(base());
    fs::create_directory_symlink(outside, base() / kQuickLookFolder);
    fs::create_directory_symlink(outside, base() / kOpenCopiesFolder);

    remove_quick_look_copies();
    remove_open_copies();

    EXPECT_FALSE(fs::exists(fs::symlink_status(base() / kQuickLookFolder)));
    EXPECT_FALSE(fs::exists(fs::symlink_status(base() / kOpenCopiesFolder)));
    EXPECT_TRUE(fs::exists(outside / "keep.txt"));
    EXPECT_TRUE(sink_->lines().empty());
}

// An import copying a large file unlocked when Ctrl+Q comes: the drain gives up on it, and when
// it relocks it must find the library closed, not freed memory.
TEST_F(ExitTest, WorkStillRunningAfterTheQuitRelocksAClosedLibraryNotFreedState) {
    ASSERT_EQ(set_up(app, runtime, testing::test_options(dir.path())), SetupOutcome::Ready);
    std::promise<void> go;
    std::shared_future<void> released = go.get_future().share();
    std::promise<std::string> seen;
    auto seen_later = seen.get_future();
    runtime.on_blocking([&app = app, released, &seen] {
        released.wait();
        std::string state;
        {
            auto library = app.state->lock_library();
            state = !library ? "unavailable" : (**library ? "open" : "closed");
        }
        // Told with the lock let go: the test frees the state once it is told.
        seen.set_value(state);
    });

    const runtime::QuitReport quit = stop_work(app, runtime, std::chrono::milliseconds(50));
    ASSERT_EQ(quit.stuck, 1u);
    EXPECT_FALSE(release_state(app, quit));
    go.set_value();
    EXPECT_EQ(seen_later.get(), "closed");
    ASSERT_TRUE(app.state);  // kept for the work that still runs

    // Nothing left running: everything goes.
    EXPECT_TRUE(release_state(app, {}));
    EXPECT_FALSE(app.state);
}

TEST_F(ExitTest, QuitEndsTheLoopOnTheMainThreadFromAnyThread) {
    std::vector<bool> quits;  // whether each ran on the main thread
    Lifecycle lifecycle(app, runtime, [&quits] { quits.push_back(runtime::on_main_thread()); });
    std::jthread([&lifecycle] { lifecycle.quit(); }).join();
    EXPECT_TRUE(quits.empty());  // queued for the main loop, never run off it
    runtime.run_main_tasks();
    EXPECT_EQ(quits, std::vector<bool>{true});
}

TEST_F(ExitTest, ASecondRelaunchRequestWhileOneIsPendingDoesNothing) {
    ASSERT_EQ(set_up(app, runtime, testing::test_options(dir.path())), SetupOutcome::Ready);
    std::atomic<int> sleeps{0};
    std::atomic<int> quits{0};
    Lifecycle lifecycle(
        app, runtime, [&quits] { ++quits; }, [&sleeps](std::chrono::milliseconds) { ++sleeps; });
    lifecycle.relaunch();
    lifecycle.relaunch();
    runtime.quit(std::chrono::seconds(10));  // joins the relaunch worker and runs its quit
    EXPECT_EQ(sleeps.load(), 1);
    EXPECT_EQ(quits.load(), 1);
    EXPECT_TRUE(app.relaunch.load());
}

}  // namespace
}  // namespace fennu::desktop::app
