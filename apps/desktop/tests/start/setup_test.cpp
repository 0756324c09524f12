/*
 * Runs the application's set-up on a temporary folder and checks what it leaves in the context and
 * on disk. Each test first prepares the disk, with a leftover folder, a stray file or a lock that
 * is taken or cannot be taken, then calls set_up and inspects the log, the lock, the library state
 * and the folders. A lock held elsewhere ends set-up early, while a library that cannot open still
 * gives Ready, with the error kept in the state. The last test follows a relaunch from its delay
 * to the release of the lock.
 */
#include "start/setup.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "app/app_fixture.hpp"
#include "app/lock_file.hpp"
#include "start/exit.hpp"

namespace fennu::desktop::app {
namespace {

namespace fs = std::filesystem;

// A file that is missing or cannot be opened reads as empty text, so a check for a log line then
// fails as an ordinary expectation.
std::string read(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

class SetupTest : public ::testing::Test, public testing::AppFixture {
  protected:
    // A work folder an earlier run left behind.
    fs::path leftover() {
        auto base = fennu::base::private_temp_base();
        // A fatal assertion needs a function returning void, so this one only records the failure.
        EXPECT_TRUE(base.has_value());
        fs::path folder = *base / "Fennu media" / "1-2-3";
        fs::create_directories(folder);
        return folder;
    }
};

TEST_F(SetupTest, ANewLibraryStartsWithLogLockSweptFoldersAndTheModelSide) {
    const fs::path stale = leftover();
    ASSERT_EQ(set_up(app, runtime, testing::test_options(dir.path())), SetupOutcome::Ready);

    EXPECT_TRUE(read(dir / "logs/fennu.log").starts_with("--- Fennu 1.2.5 started\n"));
    EXPECT_TRUE(app.library_lock.has_value());
    EXPECT_FALSE(fs::exists(stale));
    ASSERT_TRUE(app.state);
    EXPECT_FALSE(app.state->open_error().has_value());
    {
        // Two layers are checked: the outer value says the lock was obtained, the inner one that a
        // library is open behind it. While the guard lives, this thread may not wait for the main
        // thread. The block ends the guard before the quit below.
        auto library = app.state->lock_library();
        ASSERT_TRUE(library.has_value());
        EXPECT_TRUE((*library)->has_value());
        EXPECT_FALSE(runtime::may_wait_for_main());
    }
    EXPECT_EQ(app.state->models_folder(), dir / "data/models");
    ASSERT_TRUE(app.downloads && app.answer_model && app.reranking && app.search);
    EXPECT_EQ(app.downloads->setup.models_dir, dir / "data/models");
    // The idle watches stop and the first embedding start ends: nothing is left at quit.
    EXPECT_EQ(runtime.quit(std::chrono::seconds(10)).stuck, 0u);
    // Read after the quit, when the first embedding start has ended, so the status is final. The
    // new models folder holds no model, hence NeedsModels.
    EXPECT_EQ(app.search->status().kind, inference::EmbeddingStatus::Kind::NeedsModels);
}

TEST_F(SetupTest, StartUpSweepsOldAssetFilesNoRowNames) {
    const fs::path assets = dir / "data" / "assets";
    const fs::path stray = assets / "0a1b2c3d-0000-4000-8000-000000000009.rca";
    fs::create_directories(assets);
    std::ofstream(stray) << "sealed bytes";
    // The file was written a moment ago, so its time is set back an hour to make it old. The
    // library is new and has no row naming it.
    fs::last_write_time(stray, fs::file_time_type::clock::now() - std::chrono::hours(1));
    ASSERT_EQ(set_up(app, runtime, testing::test_options(dir.path())), SetupOutcome::Ready);
    EXPECT_FALSE(fs::exists(stray));
}

TEST_F(SetupTest, AnotherCopyStopsSetUpBeforeItTouchesTheLibraryOrTheFolders) {
    // This result has to stay in scope for the whole test, since it holds the lock that set_up
    // must run into.
    LockResult other = take_library_lock(dir / "data");
    ASSERT_EQ(other.kind, LockResult::Kind::Held);
    const fs::path stale = leftover();

    EXPECT_EQ(set_up(app, runtime, testing::test_options(dir.path())), SetupOutcome::AnotherCopy);
    // The log is started before the lock is tried, so the copy that gives way still leaves its
    // reason there.
    EXPECT_NE(read(dir / "logs/fennu.log")
                  .find(" WARN fennu_desktop_lib: another copy of Fennu is using this library; "
                        "quitting\n"),
              std::string::npos);
    EXPECT_TRUE(fs::exists(stale));
    EXPECT_FALSE(fs::exists(dir / "data" / core::kDatabaseFileName));
    EXPECT_FALSE(app.state);
}

TEST_F(SetupTest, ALibraryThatCannotOpenIsKeptAsTheErrorAndStartUpGoesOn) {
    struct Case {
        const char* name;
        std::function<void(SetupOptions&)> change;
        const char* error;
    };
    const Case cases[] = {
        {"no data folder", [](SetupOptions& o) { o.paths.data_dir.reset(); },
         "no app data directory"},
        {"data folder under a file",
         [this](SetupOptions& o) {
             // A regular file stands where a parent folder is needed, so the data folder cannot be
             // created. The case names no error text, only that there is one.
             std::ofstream(dir / "file") << "x";
             o.paths.data_dir = dir / "file" / "data";
         },
         nullptr},
    };
    for (const Case& c : cases) {
        // Each case gets its own context, so no state or lock carries over from the case before.
        AppContext context;
        SetupOptions options = testing::test_options(dir.path());
        c.change(options);
        ASSERT_EQ(set_up(context, runtime, std::move(options)), SetupOutcome::Ready) << c.name;
        ASSERT_TRUE(context.state->open_error().has_value()) << c.name;
        if (c.error) {
            EXPECT_NE(context.state->open_error()->message().find(c.error), std::string::npos);
        }
        auto library = context.state->lock_library();
        ASSERT_TRUE(library.has_value());
        EXPECT_FALSE((*library)->has_value()) << c.name;
        EXPECT_TRUE(context.downloads && context.search) << c.name;
        EXPECT_FALSE(context.library_lock.has_value()) << c.name;
    }
    // Both cases write to this one log, so a match shows that the line was written, not by which
    // case.
    const std::string log_text = read(dir / "logs/fennu.log");
    EXPECT_NE(log_text.find("ERROR fennu_desktop_lib::state: failed to open library error="),
              std::string::npos);
    EXPECT_NE(log_text.find(" WARN fennu_desktop_lib: could not take the library lock error="),
              std::string::npos);
}

// Opening the library without its lock would let a second copy write it too.
TEST_F(SetupTest, WithoutTheLockTheLibraryStaysClosedWithAClearError) {
    // A folder in place of the lock file makes taking the lock fail without another copy holding
    // it. The outcome is therefore Ready with an error, not AnotherCopy.
    fs::create_directories(dir / "data" / "fennu.lock");
    const fs::path stale = leftover();
    ASSERT_EQ(set_up(app, runtime, testing::test_options(dir.path())), SetupOutcome::Ready);
    EXPECT_FALSE(app.library_lock.has_value());
    ASSERT_TRUE(app.state->open_error().has_value());
    EXPECT_NE(app.state->open_error()->message().find(kLockNotTakenMessage), std::string::npos);
    {
        auto library = app.state->lock_library();
        ASSERT_TRUE(library.has_value());
        EXPECT_FALSE((*library)->has_value());
    }
    // Without the lock no database is created and the leftover folder is not swept.
    EXPECT_FALSE(fs::exists(dir / "data" / core::kDatabaseFileName));
    EXPECT_TRUE(fs::exists(stale));
}

TEST_F(SetupTest, ARelaunchWaitsTheFullDelayThenFreesTheLockAndEndsTheLoop) {
    ASSERT_EQ(set_up(app, runtime, testing::test_options(dir.path())), SetupOutcome::Ready);
    std::vector<std::chrono::milliseconds> slept;
    std::atomic<bool> loop_quit{false};
    // The sleep is passed in and only records its length, so the test does not wait. The other
    // callback stores whether it ran on the main thread, so true proves both the call and its
    // thread.
    spawn_relaunch(
        app, runtime, [&] { loop_quit = runtime::on_main_thread(); },
        [&](std::chrono::milliseconds d) { slept.push_back(d); });
    // The quit of the loop is a main-thread task: the drain runs it.
    runtime.quit(std::chrono::seconds(10));
    EXPECT_EQ(slept, std::vector<std::chrono::milliseconds>{kRelaunchDelay});
    EXPECT_TRUE(loop_quit.load());
    EXPECT_TRUE(app.relaunch.load());
    // The context still exists here, so the lock can be taken only because the relaunch released
    // it.
    EXPECT_EQ(take_library_lock(dir / "data").kind, LockResult::Kind::Held);
}

}  // namespace
}  // namespace fennu::desktop::app
