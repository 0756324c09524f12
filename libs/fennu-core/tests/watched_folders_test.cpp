/*
 * Checks the records a library keeps about watched folders and the files seen in them. Each test
 * starts with one registered folder, adds memories and file rows, calls the library functions and
 * reads the tables back with plain queries. Most of the cases turn on ownership: a memory goes
 * with its file record when no other record and no separately made copy still needs it. Removing a
 * folder runs in order: a tombstone setting hides it, its files are unwatched one at a time, and
 * the drop then clears the row and the tombstone. The last test covers a guard that deletes a file
 * at scope end.
 */
#include "fennu/core/watched_folders.hpp"

#include <gtest/gtest.h>

#include <map>

#include <filesystem>
#include <fstream>

#include "fennu/base/uuid.hpp"
#include "fennu/core/library.hpp"
#include "fennu/core/settings.hpp"
#include "indexing_fixtures.hpp"
#include "test_support.hpp"

namespace fennu::core {

using base::FixedClock;
using base::is_uuid;

namespace {

namespace fs = std::filesystem;
using testing::exec;
using testing::insert_memory;
using testing::query_int;

// GoogleTest builds a new object of this class for each test, so rows and audit events from one
// test don't count in another.
class WatchedFoldersTest : public ::testing::Test {
  protected:
    testing::TestLibrary test_library;
    // Declared after test_library because it is opened from it: members are built in this order
    // and destroyed in reverse, so the library goes first.
    Library library = test_library.open();
    std::string folder;

    void SetUp() override {
        // Clock value 1 makes this folder older than one added with FixedClock(2), which the
        // listing test relies on. A failed ASSERT here keeps the test body from running with an
        // empty folder id.
        auto id = insert_watched_folder(library, std::vector<uint8_t>{9}, "Folder", FixedClock(1));
        ASSERT_TRUE(id);
        folder = *id;
    }

    // Writes the row with SQL, so tests can set up a state without going through
    // record_watched_file. Size 10 and modified 20 are fixed, and tests that read records back
    // expect them. An empty folder_id means the fixture's folder; no memory_id makes the record of
    // a skipped file.
    void add_file(std::string_view path, std::optional<std::string> memory_id,
                  bool owns_copy = false, std::string_view folder_id = {}) {
        auto stmt = library.conn().prepare(
            "INSERT INTO watched_files (folder_id, path, size, modified, memory_id, owns_copy) "
            "VALUES (?1, ?2, 10, 20, ?3, ?4)");
        ASSERT_TRUE(stmt);
        stmt->bind(1, folder_id.empty() ? folder : std::string(folder_id))
            .bind(2, path)
            .bind(3, memory_id)
            .bind(4, owns_copy ? 1 : 0);
        ASSERT_TRUE(stmt->run());
    }

    // The id is pasted into the SQL text, so it must not contain a single quote.
    bool memory_exists(std::string_view id) {
        return query_int(library,
                         "SELECT count(*) FROM memories WHERE id = '" + std::string(id) + "'") == 1;
    }
    // Counts over the whole library, not for one memory, so a test with several cases has to
    // compare against a running total.
    int64_t forgotten_audit_rows() {
        return query_int(library,
                         "SELECT count(*) FROM audit_events WHERE event = 'memory_forgotten'");
    }
};

TEST_F(WatchedFoldersTest, FoldersAreListedOldestFirstWithoutTheOnesBeingRemoved) {
    auto second =
        insert_watched_folder(library, std::vector<uint8_t>{1, 2}, "Second", FixedClock(2));
    ASSERT_TRUE(second);
    EXPECT_TRUE(is_uuid(*second));
    // One event comes from SetUp and one from the insert above.
    EXPECT_EQ(query_int(library,
                        "SELECT count(*) FROM audit_events WHERE event = "
                        "'folder_watched' AND memory_id IS NULL"),
              2);
    exec(library, "UPDATE watched_folders SET keep_copy = 1 WHERE name = 'Second'");

    auto listed = list_watched_folders(library);
    ASSERT_TRUE(listed);
    EXPECT_EQ(*listed, (std::vector<WatchedFolder>{{folder, "Folder", {9}, false},
                                                   {*second, "Second", {1, 2}, true}}));

    // The folder's row is still in the table; the setting whose key is the prefix plus the folder
    // id is enough to hide it from the list.
    ASSERT_TRUE(set_setting(library, std::string(kWatchRemovingPrefix) + folder, "1"));
    listed = list_watched_folders(library);
    ASSERT_TRUE(listed);
    ASSERT_EQ(listed->size(), 1u);
    EXPECT_EQ(listed->front().id, *second);
}

TEST_F(WatchedFoldersTest, FileRecordsTellWhetherTheirMemoryIsInPlace) {
    insert_memory(library, {.id = "in-place", .stored_copy = false});
    insert_memory(library, {.id = "copied"});
    add_file("a.txt", "in-place");
    add_file("b.txt", "copied", true);
    add_file("skipped.bin", std::nullopt);

    auto files = watched_files_of_folder(library, folder);
    ASSERT_TRUE(files);
    // The last field is true for a linked memory without a stored copy. It is false for a memory
    // that has one, and also for a skipped file, which has no memory at all.
    EXPECT_EQ(*files, (std::unordered_map<std::string, WatchedFile>{
                          {"a.txt", {10, 20, "in-place", true}},
                          {"b.txt", {10, 20, "copied", false}},
                          {"skipped.bin", {10, 20, std::nullopt, false}},
                      }));
    // An unknown folder id gives an empty map, not an error.
    auto other = watched_files_of_folder(library, "another-folder");
    ASSERT_TRUE(other);
    EXPECT_TRUE(other->empty());
}

TEST_F(WatchedFoldersTest, UnwatchingForgetsOnlyMemoriesNothingElseNeeds) {
    auto other_folder = insert_watched_folder(library, std::vector<uint8_t>{2}, "Other");
    ASSERT_TRUE(other_folder);
    struct Case {
        std::string name;
        bool stored_copy;
        bool owns_copy;
        bool drop_owned_copy;
        bool also_watched_elsewhere;
        bool forgotten;
    };
    // A memory is forgotten when no other folder records it and it either has no stored copy, or
    // has one that this folder owns and the caller asks to drop. So "owned-dropped" goes,
    // "owned-kept" stays because the drop flag is off, and "added-by-hand" stays despite the flag
    // because the folder doesn't own that copy.
    const std::vector<Case> cases = {
        {"in-place", false, false, false, false, true},
        {"in-place-twice", false, false, false, true, false},
        {"owned-dropped", true, true, true, false, true},
        {"owned-kept", true, true, false, false, false},
        {"owned-twice", true, true, true, true, false},
        {"added-by-hand", true, false, true, false, false},
    };
    // The cases share one library, so audit rows pile up from case to case: 1 after "in-place",
    // still 1 after "in-place-twice", 2 after "owned-dropped".
    int64_t expected_forgotten = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        insert_memory(library, {.id = c.name, .stored_copy = c.stored_copy});
        add_file(c.name, c.name, c.owns_copy);
        if (c.also_watched_elsewhere) add_file(c.name, c.name, false, *other_folder);

        ASSERT_TRUE(unwatch_file(library, folder, c.name, c.drop_owned_copy));
        // The record goes in every case, even when the memory stays. The count is limited to this
        // folder because the other folder's records remain.
        EXPECT_EQ(query_int(library, "SELECT count(*) FROM watched_files WHERE folder_id = '" +
                                         folder + "'"),
                  0);
        EXPECT_EQ(memory_exists(c.name), !c.forgotten);
        if (c.forgotten) ++expected_forgotten;
        EXPECT_EQ(forgotten_audit_rows(), expected_forgotten);
    }

    // No record, or a record of a skipped file: nothing to forget.
    ASSERT_TRUE(unwatch_file(library, folder, "never-seen", true));
    add_file("skipped.bin", std::nullopt);
    ASSERT_TRUE(unwatch_file(library, folder, "skipped.bin", true));
    EXPECT_EQ(forgotten_audit_rows(), expected_forgotten);
}

TEST_F(WatchedFoldersTest, ReplacingAFileMovesItsCitationsToTheNewVersion) {
    insert_memory(library, {.id = "old", .stored_copy = false});
    insert_memory(library, {.id = "new", .stored_copy = false});
    add_file("doc.txt", "old");
    testing::insert_turn(library, "chat", 0, {"old"});

    // The same memory: nothing changes.
    auto same = replace_watched_file(library, folder, "doc.txt", "old");
    ASSERT_TRUE(same);
    // The result holds the id of the memory whose citations were moved, or nothing when none were.
    EXPECT_EQ(*same, std::nullopt);
    EXPECT_TRUE(memory_exists("old"));
    EXPECT_EQ(query_int(library, "SELECT count(*) FROM watched_files"), 1);

    auto moved = replace_watched_file(library, folder, "doc.txt", "new");
    ASSERT_TRUE(moved);
    EXPECT_EQ(*moved, "old");
    EXPECT_FALSE(memory_exists("old"));
    // The old record is removed, not pointed at "new"; recording the new version is a separate
    // step.
    EXPECT_EQ(query_int(library, "SELECT count(*) FROM watched_files"), 0);
    EXPECT_EQ(testing::query_text(library, "SELECT memory_id FROM turn_sources"), "new");
    // The turn keeps its source because the citation has moved to "new". When there is no
    // replacement, the same turn ends up marked forgotten.
    EXPECT_EQ(query_int(library, "SELECT forgotten FROM turns"), 0);
}

TEST_F(WatchedFoldersTest, AReplacedMemoryThatStaysKeepsItsCitations) {
    auto other_folder = insert_watched_folder(library, std::vector<uint8_t>{2}, "Other");
    ASSERT_TRUE(other_folder);
    insert_memory(library, {.id = "new", .stored_copy = false});
    struct Case {
        std::string name;
        bool stored_copy;  // added by hand as well: its own copy, not the folder's
        bool watched_elsewhere;
    };
    // Each case keeps the old memory for one reason: its stored copy isn't owned by the folder, or
    // another folder still records it. The citations then stay with it, although a replacement was
    // given.
    const Case cases[] = {{"by-hand", true, false}, {"second-file", false, true}};
    int chat = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        insert_memory(library, {.id = c.name, .stored_copy = c.stored_copy});
        add_file(c.name, c.name);
        if (c.watched_elsewhere) add_file(c.name, c.name, false, *other_folder);
        // A conversation for each case lets the query below pick out that case's single source
        // row.
        const std::string conversation = "chat" + std::to_string(chat++);
        testing::insert_turn(library, conversation, 0, {c.name});

        auto moved = replace_watched_file(library, folder, c.name, "new");
        ASSERT_TRUE(moved);
        EXPECT_EQ(*moved, std::nullopt);
        EXPECT_TRUE(memory_exists(c.name));
        EXPECT_EQ(testing::query_text(library,
                                      "SELECT memory_id FROM turn_sources WHERE "
                                      "conversation_id = '" +
                                          conversation + "'"),
                  c.name);
    }
}

TEST_F(WatchedFoldersTest, ReplacingWithoutAReplacementRetiresTheMemory) {
    insert_memory(library, {.id = "old", .stored_copy = false});
    add_file("doc.txt", "old");
    testing::insert_turn(library, "chat", 0, {"old"});
    auto retired = replace_watched_file(library, folder, "doc.txt", std::nullopt);
    ASSERT_TRUE(retired);
    EXPECT_EQ(*retired, std::nullopt);  // nothing took its citations
    EXPECT_FALSE(memory_exists("old"));
    EXPECT_EQ(query_int(library, "SELECT forgotten FROM turns"), 1);
    // A path without a record succeeds and does nothing, even though the memory named here is
    // already gone.
    ASSERT_TRUE(replace_watched_file(library, folder, "unknown.txt", "old"));
}

TEST_F(WatchedFoldersTest, ScanRecordsAreUpsertedByFolderAndPath) {
    insert_memory(library, {.id = "m", .stored_copy = false});
    ASSERT_TRUE(record_watched_file(library, {folder, "a.txt", 5, 6, std::nullopt, false}));
    ASSERT_TRUE(record_watched_file(library, {folder, "a.txt", 7, 8, "m", true}));
    EXPECT_EQ(query_int(library, "SELECT count(*) FROM watched_files"), 1);
    // 7 + 8 + 1 = 16 shows that size, modified and owns_copy all come from the second write; the
    // first would have given 5 + 6 + 0 = 11.
    EXPECT_EQ(query_int(library, "SELECT size + modified + owns_copy FROM watched_files"), 16);
    EXPECT_EQ(testing::query_text(library, "SELECT memory_id FROM watched_files"), "m");
}

TEST_F(WatchedFoldersTest, KeepCopyOffReleasesOnlyTheCopiesTheFolderMadeAndCanStillReach) {
    // The outer result tells whether the call worked, the inner bool whether such a folder exists.
    // An unknown id is therefore a success holding false.
    auto keep = set_watched_folder_keep_copy(library, folder, true);
    ASSERT_TRUE(keep && *keep);
    auto unknown = set_watched_folder_keep_copy(library, "no-such-folder", true);
    ASSERT_TRUE(unknown);
    EXPECT_FALSE(*unknown);

    struct Case {
        const char* id;
        bool owned;
        bool bookmark;
        bool released;
    };
    // A copy is released when the folder owns it and the memory has a bookmark; each of the other
    // two rows lacks one of these conditions.
    const Case cases[] = {
        {"owned", true, true, true},
        {"owned-no-bookmark", true, false, false},  // could never be opened again
        {"copied-before", false, true, false},      // the folder did not make that copy
    };
    std::map<std::string, fs::path> files;
    for (const Case& c : cases) {
        insert_memory(library, {.id = c.id,
                                .stored_copy = true,
                                .bookmark = c.bookmark ? std::optional(std::vector<uint8_t>{1})
                                                       : std::nullopt});
        files[c.id] = testing::insert_asset(library, c.id, "original", "bytes");
        add_file(std::string(c.id) + ".txt", c.id, c.owned);
    }
    ASSERT_TRUE(release_owned_copies(library, folder));
    for (const Case& c : cases) {
        const std::string id = c.id;
        EXPECT_EQ(query_int(library, "SELECT stored_copy FROM memories WHERE id = '" + id + "'"),
                  c.released ? 0 : 1)
            << id;
        EXPECT_EQ(fs::exists(files[id]), !c.released) << id;
    }
    // Ownership is given up even where the copy stays: two records owned a copy before the call,
    // and "owned-no-bookmark" keeps its file but loses the flag.
    EXPECT_EQ(query_int(library, "SELECT sum(owns_copy) FROM watched_files"), 0);
}

TEST_F(WatchedFoldersTest, ARemovalEndsWithTheRowTheTombstoneAndAnAuditRow) {
    add_file("a.txt", std::nullopt);
    ASSERT_TRUE(set_setting(library, std::string(kWatchRemovingPrefix) + folder, "1"));
    // A tombstone whose folder is already gone is no removal to resume.
    ASSERT_TRUE(set_setting(library, std::string(kWatchRemovingPrefix) + "gone", "1"));
    auto removing = folders_being_removed(library);
    ASSERT_TRUE(removing);
    EXPECT_EQ(*removing, std::vector<std::string>{folder});

    // Removal works as a loop: take the next path, unwatch it, ask again until nothing comes back.
    // Unwatching must delete the record even when it has no memory, or the same path would come
    // back again.
    auto next = next_watched_file(library, folder);
    ASSERT_TRUE(next);
    EXPECT_EQ(*next, "a.txt");
    ASSERT_TRUE(unwatch_file(library, folder, "a.txt", true));
    next = next_watched_file(library, folder);
    ASSERT_TRUE(next);
    EXPECT_FALSE(*next);

    ASSERT_TRUE(drop_watched_folder(library, folder));
    EXPECT_EQ(query_int(library, "SELECT count(*) FROM watched_folders"), 0);
    EXPECT_EQ(query_int(library, "SELECT count(*) FROM settings WHERE key = 'watch.removing." +
                                     folder + "'"),
              0);
    EXPECT_EQ(
        query_int(library, "SELECT count(*) FROM audit_events WHERE event = 'folder_unwatched'"),
        1);
}

TEST(FileRemovalGuard, DeletesItsFileWhenReleased) {
    base::testing::TempDir dir;
    const fs::path file = dir / "half-written";
    // The unnamed stream closes at the end of this statement, so the text is written and the file
    // closed before the guard takes over.
    std::ofstream(file) << "partial";
    { FileRemovalGuard guard(file); }
    EXPECT_FALSE(fs::exists(file));
    { FileRemovalGuard guard(dir / "never-made"); }  // a missing file is no failure
}

}  // namespace
}  // namespace fennu::core
