// Passes of the folder watcher over a real folder and a test library, and the removal of a
// folder, with clocks and sleeps that move only when told.
#include "import/watcher.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "fennu/base/log.hpp"
#include "fennu/core/settings.hpp"
#include "import/import_fixture.hpp"

namespace fennu::desktop::import {
namespace {

using testing::ImportFixture;
using testing::tiny_wav;
namespace fs = std::filesystem;

// Drives the folder watcher one pass at a time against a real folder and checks what it left in
// the library. A test registers the folder with watch(), writes files, calls pass(), then counts
// rows in memories and watched_files; most checks are plain SQL counts through the helpers here.
// Hooks in seams and flags on the fake platform files decide what happens in the middle of a pass.
// Both must be set before the pass they are meant to affect, and the library carries over from one
// pass to the next within a test.
class WatcherTest : public ::testing::Test, public ImportFixture {
  protected:
    int64_t memories() { return count("SELECT count(*) FROM memories"); }
    int64_t rows() { return count("SELECT count(*) FROM watched_files"); }
    // A memory with stored_copy = 1 has its original kept in the library; the others are read from
    // the watched folder.
    int64_t copies() { return count("SELECT count(*) FROM memories WHERE stored_copy = 1"); }
};

TEST_F(WatcherTest, NewFilesEnterOnceAndUnchangedOnesAreLeftAlone) {
    watch();
    write("a.txt", "alpha words");
    write("same/twin.txt", "alpha words");  // the same content twice is one memory
    write("empty.txt", "");                 // nothing to take: recorded without a memory
    int opened = 0;
    seams.before_open = [&](const std::string&) { ++opened; };
    pass();
    EXPECT_EQ(memories(), 1);
    EXPECT_EQ(rows(), 3);
    EXPECT_EQ(count("SELECT count(*) FROM watched_files WHERE memory_id IS NULL"), 1);
    // count(DISTINCT) skips NULL, so the row of the empty file does not count: 1 means that the
    // two twins point at the same memory.
    EXPECT_EQ(count("SELECT count(DISTINCT memory_id) FROM watched_files"), 1);
    EXPECT_EQ(copies(), 0);  // read in place
    EXPECT_EQ(opened, 3);
    EXPECT_EQ(notices, 1);

    // Nothing changed: nothing is opened, not even the file that could not be taken.
    pass();
    // The counter was not reset, so still 3 means that the second pass opened nothing.
    EXPECT_EQ(opened, 3);
    EXPECT_EQ(notices, 1);
}

TEST_F(WatcherTest, AChangedFileReplacesItsMemory) {
    watch();
    write("a.txt", "first version");
    pass();
    // The text grows from 13 to 22 bytes, so the size differs too, even if both writes get the
    // same timestamp.
    write("a.txt", "second version, longer");
    pass();
    EXPECT_EQ(memories(), 1);
    // One memory would also be the count if the change had been missed, so the passages are
    // checked: the new text is in, the old is gone.
    EXPECT_EQ(count("SELECT count(*) FROM chunks WHERE text LIKE '%second%'"), 1);
    EXPECT_EQ(count("SELECT count(*) FROM chunks WHERE text LIKE '%first%'"), 0);
}

TEST_F(WatcherTest, DeletedFilesLeaveOnlyWhenTheWalkProvesIt) {
    watch();
    write("in-place.txt", "in place words");
    write("sub/one.txt", "one words");
    write("sub/two.txt", "two words");
    pass();
    // Without this stop, a failed import would let the zero counts at the end pass for the wrong
    // reason.
    ASSERT_EQ(memories(), 3);

    fs::remove(root() / "in-place.txt");
    // The folder goes with its files, so these two rows must leave although their directory can no
    // longer be walked.
    fs::remove_all(root() / "sub");
    pass();
    EXPECT_EQ(rows(), 0);
    EXPECT_EQ(memories(), 0);  // in-place memories are erased with their rows
}

TEST_F(WatcherTest, AMemoryWithItsOwnCopyOutlivesItsFile) {
    watch(/*keep_copy=*/true);
    write("kept.txt", "kept words");
    pass();
    ASSERT_EQ(copies(), 1);
    fs::remove(root() / "kept.txt");
    pass();
    EXPECT_EQ(rows(), 0);
    // The row goes with the file, but the library's own copy keeps the memory whole; an in-place
    // memory would have been erased.
    EXPECT_EQ(memories(), 1);
}

TEST_F(WatcherTest, KeepCopyOnCopiesOnTheNextPassAndOffReleases) {
    const std::string id = watch();
    write("a.txt", "alpha words");
    pass();
    ASSERT_EQ(copies(), 0);
    {
        // The access ends with this block, before pass() and the counting queries need the library
        // again.
        auto access = app.state->lock_library();
        ASSERT_TRUE(core::set_watched_folder_keep_copy(**(*access), id, true));
    }
    pass();
    // Changing the setting copied nothing by itself; this pass makes the copy although the file is
    // unchanged.
    EXPECT_EQ(copies(), 1);
    // owns_copy marks a copy that the watch made, which is the kind release_owned_copies gives up
    // below.
    EXPECT_EQ(count("SELECT owns_copy FROM watched_files"), 1);
    EXPECT_EQ(memories(), 1);
    {
        auto access = app.state->lock_library();
        ASSERT_TRUE(core::release_owned_copies(**(*access), id));
    }
    EXPECT_EQ(copies(), 0);
    // The asset row goes as well as the flag, so no stored original is left behind. No pass is
    // needed for this.
    EXPECT_EQ(count("SELECT count(*) FROM assets"), 0);
}

TEST_F(WatcherTest, AFileSwappedForALinkBetweenWalkAndImportIsNeverRead) {
    watch();
    // A separate temporary folder, so the link leads out of the watched one.
    base::testing::TempDir outside;
    std::ofstream(outside / "secret.txt") << "outsidemarker";
    write("note.txt", "inside words");
    write("other.txt", "other words");
    // Runs after the walk has listed the file and before it is opened, which is the moment when
    // the listed path can change its meaning.
    seams.before_open = [&](const std::string& relative) {
        if (relative != "note.txt") return;
        fs::remove(root() / "note.txt");
        fs::create_symlink(outside / "secret.txt", root() / "note.txt");
    };
    pass();
    // The one memory is other.txt: the swapped file is passed over without ending the pass.
    EXPECT_EQ(memories(), 1);
    EXPECT_EQ(count("SELECT count(*) FROM chunks WHERE text LIKE '%outsidemarker%'"), 0);
    // note.txt still gets a row, but one without a memory.
    EXPECT_EQ(count("SELECT count(*) FROM watched_files WHERE memory_id IS NULL"), 1);
}

TEST_F(WatcherTest, ADocumentWhoseBookmarkCannotBeMadeIsNotTaken) {
    watch();
    write("a.txt", "alpha words");
    // Set after watch(), so the refusal meets the file during the pass and not the registration of
    // the folder.
    files->refuse_bookmarks = true;
    pass();
    EXPECT_EQ(memories(), 0);
    // The file is recorded although no memory was made, like the empty file in the first test.
    EXPECT_EQ(rows(), 1);
}

TEST_F(WatcherTest, WatchedMediaWithoutABookmarkIsStillStoredWithACopy) {
    watch();
    write("tone.wav", tiny_wav());
    files->refuse_bookmarks = true;
    pass();
    EXPECT_EQ(memories(), 1);
    // Unlike the text document above, media is taken without a bookmark: the stored copy stands in
    // for the way back to the file.
    EXPECT_EQ(copies(), 1);
    EXPECT_EQ(count("SELECT count(*) FROM memories WHERE source_bookmark IS NULL"), 1);
}

TEST_F(WatcherTest, WatchedMediaWithABookmarkIsReadInPlace) {
    watch();
    write("tone.wav", tiny_wav());
    write("again.wav", tiny_wav());  // the same content: the one memory again
    pass();
    EXPECT_EQ(memories(), 1);
    EXPECT_EQ(copies(), 0);
    EXPECT_EQ(count("SELECT count(DISTINCT memory_id) FROM watched_files"), 1);
}

TEST_F(WatcherTest, TheFileLimitKeepsTheRowsOfFoldersNotReached) {
    const std::string id = watch();
    {
        auto access = app.state->lock_library();
        // A row planted by hand with no file behind it. A complete walk would take it as deleted
        // and drop it.
        ASSERT_TRUE(core::record_watched_file(**(*access), {id, "late/old.txt", 1, 1, {}, false}));
    }
    fs::create_directories(root() / "late");
    std::ofstream(root() / "late/old.txt") << "x";  // listed or not, it is beyond the limit
    fs::remove(root() / "late/old.txt");
    // The <= makes one file more than the limit, 20,001 in all, so the walk must stop early. They
    // are empty, which gives rows without memories.
    for (std::size_t i = 0; i <= kScanFileLimit; ++i)
        std::ofstream(root() / ("f" + std::to_string(i) + ".txt")) << "";
    auto sink = std::make_shared<base::log::MemorySink>();
    {
        base::log::SinkScope scope(sink);
        pass();
    }
    EXPECT_EQ(rows(), static_cast<int64_t>(kScanFileLimit) + 1);  // 20,000 and the kept one
    bool warned = false;
    for (const auto& line : sink->lines())
        if (line.message == "watched folder: partial scan, unseen files kept") {
            warned = true;
            ASSERT_EQ(line.fields.size(), 1u);
            EXPECT_EQ(line.fields[0].value, "1");
        }
    EXPECT_TRUE(warned);
}

TEST_F(WatcherTest, ALiveWatchGoesWhenItsFoldersCannotBeListed) {
    watch();
    Watcher watcher(seams);
    // Gives the number of watches the fake platform holds after the restart, so that a leaked or
    // doubled one shows.
    const auto restarted_live = [&] {
        watcher.restart_live_watch(*app.state);
        return files->live_watches->load();
    };
    EXPECT_EQ(restarted_live(), 1);
    EXPECT_EQ(restarted_live(), 1);  // replaced, never doubled
    {
        auto access = app.state->lock_library();
        // With its table renamed, the list of folders cannot be read, while the library itself
        // stays open.
        ASSERT_TRUE((**access)->conn().execute_batch(
            "ALTER TABLE watched_folders RENAME TO watched_folders_gone"));
    }
    // The earlier watch is dropped, not left running on a list that can no longer be confirmed.
    EXPECT_EQ(restarted_live(), 0);
    {
        auto access = app.state->lock_library();
        ASSERT_TRUE((**access)->conn().execute_batch(
            "ALTER TABLE watched_folders_gone RENAME TO watched_folders"));
    }
    EXPECT_EQ(restarted_live(), 1);
    { (*app.state->lock_library())->reset(); }  // the library closed
    EXPECT_EQ(restarted_live(), 0);
}

TEST_F(WatcherTest, OnlyARefusedLiveWatchIsWarnedAbout) {
    watch();
    Watcher watcher(seams);
    using Kind = platform::PlatformError::Kind;
    // Each kind of failure with the text its warning must carry; nullopt means that no warning may
    // appear.
    const std::vector<std::pair<Kind, std::optional<std::string>>> cases = {
        {Kind::Unsupported, std::nullopt},
        {Kind::Gone, "the original file is no longer available"},
        {Kind::Refused, "the system refused the request"},
    };
    for (const auto& [kind, warned] : cases) {
        files->watch_error = kind;
        // A new sink for each case, so a warning from an earlier one cannot satisfy a later one.
        auto sink = std::make_shared<base::log::MemorySink>();
        {
            base::log::SinkScope scope(sink);
            watcher.restart_live_watch(*app.state);
        }
        // Stays empty when no matching line is found, which is what the Unsupported case expects.
        std::optional<std::string> told;
        for (const auto& line : sink->lines())
            if (line.message == "watched folders: live updates unavailable") {
                EXPECT_EQ(line.level, base::log::Level::Warn);
                ASSERT_EQ(line.fields.size(), 1u);
                EXPECT_EQ(line.fields[0].name, "error");
                told = line.fields[0].value;
            }
        EXPECT_EQ(told, warned) << static_cast<int>(kind);
        EXPECT_EQ(files->live_watches->load(), 0);
    }
}

TEST_F(WatcherTest, NoticesComeAtTheFirstChangeThenAtMostEveryTwoSeconds) {
    ChangeNotice notice;
    mark_change(notice, seams);
    EXPECT_EQ(notices, 1);
    // One millisecond short of two seconds: the change is held back, not announced.
    monotonic += 1999;
    mark_change(notice, seams);
    EXPECT_EQ(notices, 1);
    notify_library_changed(notice, seams);  // the end of the pass
    EXPECT_EQ(notices, 2);
    // The call above already delivered the held change, so nothing is left to tell.
    notify_library_changed(notice, seams);
    EXPECT_EQ(notices, 2);
    // A full 2000 ms after the last notice, the next change is announced at once.
    monotonic += 2000;
    mark_change(notice, seams);
    EXPECT_EQ(notices, 3);
}

TEST_F(WatcherTest, PrivacyModeReadsNothing) {
    watch();
    write("a.txt", "alpha words");
    seams.privacy_paused = [] { return true; };
    pass();
    // Not even a row without a memory: a paused pass leaves no trace of the file.
    EXPECT_EQ(rows(), 0);
}

TEST_F(WatcherTest, ARemovalWaitsForSearchesThenFinishesAndResumesAfterARestart) {
    const std::string id = watch();
    write("a.txt", "alpha words");
    write("b.txt", "beta words");
    pass();
    ASSERT_EQ(memories(), 2);
    {
        auto access = app.state->lock_library();
        // Plants the marker of a removal that was begun and not finished, as a restart would find
        // it.
        ASSERT_TRUE(
            core::set_setting(**(*access), std::string(core::kWatchRemovingPrefix) + id, "1"));
    }
    // A search just now: no progress until 1.5 s after it.
    const int64_t search = wall.now_ms();
    // The time is captured by value, so the search grows older as the fake wall clock advances.
    seams.last_search_ms = [search] { return search; };
    int64_t rows_when_resumed = -1;
    // Each sleep first checks that both rows are still there if the 1.5 s are not over, then moves
    // the clock. The first sleep to reach 1.5 s notes the row count, before the removal gets
    // another turn.
    seams.sleep = [&](std::stop_token, std::chrono::milliseconds d) {
        if (wall.now_ms() - search < 1500) {
            EXPECT_EQ(rows(), 2);
        }
        wall.advance(d.count());
        if (rows_when_resumed < 0 && wall.now_ms() - search >= 1500) rows_when_resumed = rows();
        return true;
    };
    resume_folder_removals(*app.state, seams);
    // Still -1 would mean that the removal never waited; less than 2, that it began too early.
    EXPECT_EQ(rows_when_resumed, 2);
    EXPECT_EQ(memories(), 0);
    EXPECT_EQ(count("SELECT count(*) FROM watched_folders"), 0);
    // The marker goes too, so a later start has nothing to resume.
    EXPECT_EQ(count("SELECT count(*) FROM settings WHERE key LIKE 'watch.removing.%'"), 0);
    EXPECT_EQ(count("SELECT count(*) FROM audit_events WHERE event = 'folder_unwatched'"), 1);
}

TEST_F(WatcherTest, TheLoopRunsAPassAtOnceAndEndsWhenClosed) {
    watch();
    write("a.txt", "alpha words");
    // Declared before the thread, so it is destroyed after it and the loop never holds a dead
    // reference.
    Watcher watcher(seams);
    watcher.rescan();  // queued requests make one further pass
    watcher.rescan();
    std::jthread thread(
        [&](std::stop_token stop) { run_folder_watcher(*app.state, watcher, stop); });
    // Bounded: a pass that never comes fails this test instead of hanging the run.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (memories() == 0 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    // Needed before join(): an explicit join does not request a stop as the destructor of jthread
    // does, so the loop would run on.
    watcher.close();
    thread.join();
    EXPECT_EQ(memories(), 1);
    EXPECT_EQ(rows(), 1);
}

}  // namespace
}  // namespace fennu::desktop::import
