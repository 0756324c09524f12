// File import and the watched-folder commands, called as the page calls them.
#include <gtest/gtest.h>

#include <fstream>
#include <future>
#include <thread>

#include "at_first_asset_file.hpp"
#include "import/commands.hpp"
#include "import/import_fixture.hpp"
#include "unlocked_hold.hpp"

namespace fennu::desktop::import {
namespace {

using nlohmann::ordered_json;
using testing::ImportFixture;
namespace fs = std::filesystem;

// Drives the import and watched-folder commands with scripted pickers and file hooks, then checks
// both the JSON they return and the rows the library holds. A test sets the pickers' answer, calls
// a command and counts rows with SQL; files in a watched folder enter the library only when the
// test calls `pass()`. Import progress and its cancel live in the one watcher that the folder
// commands also use. The hooks run in the middle of an import, so tests with threads start or hold
// the other side from inside them.
class ImportCommandsTest : public ::testing::Test, public ImportFixture {
  protected:
    // The fixture is a base class, so `app` and `seams` exist before this body runs.
    ImportCommandsTest() { app.watcher = std::make_shared<Watcher>(seams); }
    ordered_json state(std::string_view word) { return ordered_json{{"state", word}}; }
    app::ConfirmTexts texts() { return {"Stop watching?", "Files stay.", "Stop", "Cancel"}; }
};

TEST_F(ImportCommandsTest, PickedFilesAreCountedOnceEach) {
    const auto a = write("a.txt", "alpha words").string();
    const auto empty = write("empty.txt", "").string();
    // Six entries, and each lands in exactly one count: 1 created + 1 duplicate + 2 skipped + 2
    // failed = 6. The second `a` is the duplicate, since the first is stored by then.
    pickers->files = {
        {a, a, empty, "", (root() / "missing.txt").string(), write("tool.exe", "x").string()}};
    EXPECT_EQ(import_files(*app.state, seams), (ordered_json{{"created", 1},
                                                             {"duplicates", 1},
                                                             {"skipped", 2},
                                                             {"failed", 2},
                                                             {"cancelled", false}}));
    // A picked file is always kept as a copy, with its bookmark beside it.
    EXPECT_EQ(count("SELECT count(*) FROM memories WHERE stored_copy = 1 AND "
                    "source_bookmark IS NOT NULL"),
              1);

    // No list at all is a dismissed picker. It gives zero counts with `cancelled` true.
    pickers->files.reset();
    EXPECT_EQ(import_files(*app.state, seams), (ordered_json{{"created", 0},
                                                             {"duplicates", 0},
                                                             {"skipped", 0},
                                                             {"failed", 0},
                                                             {"cancelled", true}}));
}

// What the user picked by name is imported through a link to it, documents and media alike, with
// a bookmark of the file itself; a link to nothing is no file.
TEST_F(ImportCommandsTest, APickedLinkIsImportedThroughIt) {
    // The targets lie outside `root()`, so the picked paths reach them only through the links.
    const fs::path elsewhere = dir / "elsewhere";
    fs::create_directories(elsewhere);
    std::ofstream(elsewhere / "notes.txt") << "the notes behind the link";
    std::ofstream(elsewhere / "tone.wav", std::ios::binary) << testing::tiny_wav();
    fs::create_symlink(elsewhere / "notes.txt", root() / "notes.txt");
    fs::create_symlink(elsewhere / "tone.wav", root() / "tone.wav");
    // Making a link succeeds even though `gone.txt` was never written. The import counts it as
    // skipped, not failed.
    fs::create_symlink(elsewhere / "gone.txt", root() / "dangling.txt");
    pickers->files = {{(root() / "notes.txt").string(), (root() / "tone.wav").string(),
                       (root() / "dangling.txt").string()}};
    EXPECT_EQ(import_files(*app.state, seams), (ordered_json{{"created", 2},
                                                             {"duplicates", 0},
                                                             {"skipped", 1},
                                                             {"failed", 0},
                                                             {"cancelled", false}}));
    EXPECT_EQ(count("SELECT count(*) FROM memories WHERE stored_copy = 1 AND "
                    "source_bookmark IS NOT NULL"),
              2);
}

TEST_F(ImportCommandsTest, ProgressIsToldFileByFileAndACancelStopsBeforeTheNext) {
    ImportProgress& progress = app.watcher->import_progress();
    progress.cancel();  // nothing runs: no effect on the next import
    pickers->files = {{write("a.txt", "alpha").string(), write("b.txt", "beta").string(),
                       write("c.txt", "gamma").string()}};
    std::vector<ImportProgress::Reading> seen;
    // Called while a file is under way and not yet counted as done: `a.txt` reads 0 of 3, `b.txt`
    // 1 of 3. The cancel comes during `b.txt`, so there is no third reading.
    files->on_bookmark = [&](std::string_view path) {
        seen.push_back(progress.read());
        if (path.ends_with("b.txt")) {
            EXPECT_EQ(import_state(progress),
                      (ordered_json{{"state", "running"}, {"done", 1}, {"total", 3}}));
            progress.cancel();
        }
    };
    // `cancelled` stays false: it tells of a dismissed picker, not of an import stopped part-way,
    // which shows only in the lower counts.
    EXPECT_EQ(import_files(*app.state, seams, &progress), (ordered_json{{"created", 2},
                                                                        {"duplicates", 0},
                                                                        {"skipped", 0},
                                                                        {"failed", 0},
                                                                        {"cancelled", false}}));
    // The file under way when the cancel came is finished; the third is never read.
    EXPECT_EQ(seen, (std::vector<ImportProgress::Reading>{{true, 0, 3}, {true, 1, 3}}));
    EXPECT_EQ(count("SELECT count(*) FROM memories"), 2);
    EXPECT_EQ(import_state(progress), state("idle"));

    // The next import starts afresh and runs to its end.
    files->on_bookmark = {};
    // The picker still answers with the same three paths: `a.txt` and `b.txt` are duplicates now
    // and `c.txt` makes the third memory. The hook had to be cleared first, or `b.txt` would
    // cancel this import too.
    EXPECT_EQ(import_files(*app.state, seams, &progress)["duplicates"], 2);
    EXPECT_EQ(count("SELECT count(*) FROM memories"), 3);
}

// The menu's import and the button's at once: the second waits for the first, so the line
// shown and the Cancel belong to the one that runs.
TEST_F(ImportCommandsTest, ASecondImportWaitsForTheFirst) {
    ImportProgress& progress = app.watcher->import_progress();
    pickers->files = {{write("a.txt", "alpha").string(), write("b.txt", "beta").string(),
                       write("c.txt", "gamma").string()}};
    // Both imports call the same hook. Calls from the second thread return at once, so only the
    // first import records readings or cancels, and `seen` needs no lock.
    const auto first_thread = std::this_thread::get_id();
    std::vector<ImportProgress::Reading> seen;
    ImportSummary second_summary;
    std::thread second;
    files->on_bookmark = [&](std::string_view path) {
        if (std::this_thread::get_id() != first_thread) return;
        // True only at the first file, so one thread is started. It starts from inside the first
        // import, which is therefore surely running, and the loop below holds that import until
        // the second is queued; the cancel thus comes with both present.
        if (!second.joinable()) {
            second = std::thread(
                [&] { second_summary = import_picked_files(*app.state, seams, &progress); });
            while (progress.queued() == 0) std::this_thread::yield();
        }
        seen.push_back(progress.read());
        if (path.ends_with("b.txt")) progress.cancel();  // stops the first only
    };
    const ImportSummary first_summary = import_picked_files(*app.state, seams, &progress);
    // `second_summary` is written by the other thread and may be read only after this join.
    second.join();
    EXPECT_EQ(seen, (std::vector<ImportProgress::Reading>{{true, 0, 3}, {true, 1, 3}}));
    EXPECT_EQ(first_summary, (ImportSummary{2, 0, 0, 0, false}));
    // The first import stored `a.txt` and `b.txt` before it stopped, so the second finds two
    // duplicates and creates `c.txt`. Had the cancel reached it too, the counts would not add up
    // to three.
    EXPECT_EQ(second_summary, (ImportSummary{1, 2, 0, 0, false}));
    EXPECT_EQ(import_state(progress), state("idle"));
}

// An import writes its copy with the library lock let go: a command that needs the lock ends
// while the copy is held part-way, and finds nothing stored yet. The import takes the lock again
// and stores; when another import stored the same bytes meanwhile it is a duplicate, and its copy
// goes unused and is deleted.
TEST_F(ImportCommandsTest, ACopyIsWrittenWithTheLibraryLockLetGo) {
    struct Case {
        const char* name;
        std::string content;
        bool watched = false;
        bool imported_meanwhile = false;
        ImportSummary summary;  // a picked file's
    };
    // Each case adds exactly one memory, which the running total below relies on. The watched case
    // has an empty summary because a pass returns none.
    const std::vector<Case> cases = {
        {"ledger.txt", "the harbour ledger", false, false, {.created = 1}},
        {"tone.wav", testing::tiny_wav(), false, false, {.created = 1}},
        {"watched.txt", "the watched ledger", true, false, {}},
        {"again.txt", "the ledger imported twice", false, true, {.duplicates = 1}},
    };
    desktop::testing::AtFirstAssetFile env;
    // Puts the real environment back when the test ends. It is declared after `env` and so
    // destroyed before it, and the library is never left with an environment that is gone.
    struct LibraryEnv {
        app::AppState& state;
        void set(base::Env& to) {
            auto access = state.lock_library();
            (**access)->set_env(to);
        }
        ~LibraryEnv() { set(base::Env::real()); }
    } library_env{*app.state};
    library_env.set(env);
    // Without keep-copy a watched file is read in place, and there would be no copy to hold.
    watch(/*keep_copy=*/true);
    auto asset_files = [this] {
        fs::path folder;
        {
            // The lock is held only to read the folder's path and let go before the files are
            // counted.
            auto access = app.state->lock_library();
            folder = (**access)->assets().folder;
        }
        return std::distance(fs::directory_iterator(folder), fs::directory_iterator());
    };
    fs::create_directories(dir / "picked");
    int64_t memories = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Picked files stay out of the watched folder, so the pass takes in only `watched.txt`.
        const fs::path path = c.watched ? root() / c.name : dir / "picked" / c.name;
        std::ofstream(path, std::ios::binary) << c.content;
        pickers->files = {{path.string()}};
        desktop::testing::UnlockedHold hold;
        env.stop = hold.seam();
        // The import needs a thread of its own, as this one runs the command while the copy is
        // held. A deferred task would not start until `get()`, after the command.
        auto importing = std::async(std::launch::async, [&] {
            if (!c.watched) return import_picked_files(*app.state, seams);
            pass();
            return ImportSummary{};
        });
        // `count` takes the library lock, so this would not end if the import kept it while
        // writing. In the last case the inner import stores the bytes first, which makes the held
        // one the duplicate.
        hold.run_command([&] {
            EXPECT_EQ(count("SELECT count(*) FROM memories"), memories);
            if (c.imported_meanwhile) {
                EXPECT_EQ(import_picked_files(*app.state, seams), ImportSummary{.created = 1});
            }
        });
        EXPECT_EQ(importing.get(), c.summary);
        ++memories;
        EXPECT_EQ(count("SELECT count(*) FROM memories WHERE stored_copy = 1"), memories);
        EXPECT_EQ(count("SELECT count(*) FROM assets"), memories);
        // Counts files on disk, not rows: an unused copy left behind would make this one too many.
        EXPECT_EQ(asset_files(), memories);
    }
}

TEST_F(ImportCommandsTest, WithNoLibraryEveryChosenFileFails) {
    app::AppState closed(std::nullopt, core::LibraryError(core::LibraryError::Kind::KeyMissing),
                         std::nullopt);
    pickers->files = {{write("a.txt", "alpha").string(), write("b.txt", "beta").string()}};
    // Files are counted as failed one by one, even with no library to put them in.
    EXPECT_EQ(import_files(closed, seams)["failed"], 2);
    EXPECT_EQ(watched_folders(closed), ordered_json::array());
}

TEST_F(ImportCommandsTest, AddingAFolderListsItAndASecondAddIsADuplicate) {
    // The slash at the end must not make this a different folder from the same path without it
    // below.
    pickers->folder = root().string() + "/";
    EXPECT_EQ(add_watched_folder(*app.state, *app.watcher), state("done"));
    pickers->folder = root().string();
    EXPECT_EQ(add_watched_folder(*app.state, *app.watcher), state("duplicate"));
    pickers->folder.reset();
    EXPECT_EQ(add_watched_folder(*app.state, *app.watcher), state("cancelled"));
    // An empty path is a failure, unlike no answer, which is a cancel.
    pickers->folder = "";
    EXPECT_EQ(add_watched_folder(*app.state, *app.watcher), state("failed"));

    write("a.txt", "alpha words");
    write("empty.txt", "");
    pass();
    auto listed = watched_folders(*app.state);
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(listed[0]["name"], "watched");
    // `empty.txt` was seen by the pass too but has no memory, so it is not counted.
    EXPECT_EQ(listed[0]["files"], 1);  // rows with a memory
    EXPECT_EQ(listed[0]["keepCopy"], false);
    EXPECT_EQ(listed[0].size(), 4u);
}

TEST_F(ImportCommandsTest, AFolderWhoseNameIsNotUtf8IsCalledFolder) {
    // A lone 0xE9 byte is not valid UTF-8, and by default nlohmann's `dump()` throws on such a
    // string, so the raw name must not reach the JSON.
    const fs::path odd = dir / "caf\xe9";
    fs::create_directories(odd);
    pickers->folder = odd.string();
    EXPECT_EQ(add_watched_folder(*app.state, *app.watcher), state("done"));
    EXPECT_EQ(watched_folders(*app.state)[0]["name"], "Folder");
}

TEST_F(ImportCommandsTest, KeepCopyRefusesIdsThatAreNotUuids) {
    const std::string id = watch();
    EXPECT_TRUE(set_folder_keep_copy(*app.state, *app.watcher, id, true));
    EXPECT_EQ(watched_folders(*app.state)[0]["keepCopy"], true);
    std::string bad = id;
    // Only one character changes, to one that is no hex digit; length and dashes stay right.
    bad[0] = 'g';
    EXPECT_FALSE(set_folder_keep_copy(*app.state, *app.watcher, bad, false));
    // Well formed, but no folder has this id, which is refused as well.
    EXPECT_FALSE(set_folder_keep_copy(*app.state, *app.watcher,
                                      "00000000-0000-4000-8000-000000000000", true));
    EXPECT_TRUE(set_folder_keep_copy(*app.state, *app.watcher, id, false));
}

TEST_F(ImportCommandsTest, RemovalAsksFirstAndHidesTheFolderAtOnce) {
    const std::string id = watch();
    write("a.txt", "alpha words");
    pass();
    ASSERT_EQ(count("SELECT count(*) FROM memories"), 1);

    EXPECT_EQ(remove_watched_folder(*app.state, *app.watcher, "not-an-id", texts()),
              state("failed"));
    // A blank title is refused even though the id is good.
    EXPECT_EQ(remove_watched_folder(*app.state, *app.watcher, id, {" ", "m", "c", "x"}),
              state("failed"));
    EXPECT_EQ(pickers->confirmations, 0);  // refused before any dialog
    pickers->accept = false;
    EXPECT_EQ(remove_watched_folder(*app.state, *app.watcher, id, texts()), state("cancelled"));
    EXPECT_EQ(watched_folders(*app.state).size(), 1u);

    pickers->accept = true;
    // The removal thread runs at once here.
    EXPECT_EQ(remove_watched_folder(*app.state, *app.watcher, id, texts()), state("done"));
    EXPECT_EQ(watched_folders(*app.state), ordered_json::array());
    EXPECT_EQ(count("SELECT count(*) FROM memories"), 0);

    // The folder can be watched again at once.
    pickers->folder = root().string();
    // `done` rather than `duplicate` shows that nothing of the removed folder still claims the
    // path.
    EXPECT_EQ(add_watched_folder(*app.state, *app.watcher), state("done"));
}

TEST(ConfirmTexts, AreShownAsTheyArriveAndBounded) {
    // Spaces around a text are kept, not trimmed.
    EXPECT_EQ(app::validated({" T ", "M", "OK", "No"}),
              (app::ConfirmTexts{" T ", "M", "OK", "No"}));
    // A text of spaces alone counts as blank.
    EXPECT_FALSE(app::validated({"T", "  ", "OK", "No"}));
    EXPECT_FALSE(app::validated({std::string(301, 't'), "M", "OK", "No"}));
    // Each at its limit: 300 for the title, 600 for the message, 40 for the confirm button. One
    // more character in the title or the button is refused.
    EXPECT_TRUE(
        app::validated({std::string(300, 't'), std::string(600, 'm'), std::string(40, 'c'), "No"}));
    EXPECT_FALSE(app::validated({"T", "M", std::string(41, 'c'), "No"}));
}

}  // namespace
}  // namespace fennu::desktop::import
