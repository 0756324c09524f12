#include "fennu/core/watched_folders.hpp"

#include <gtest/gtest.h>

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

class WatchedFoldersTest : public ::testing::Test {
  protected:
    testing::TestLibrary test_library;
    Library library = test_library.open();
    std::string folder;

    void SetUp() override {
        auto id = insert_watched_folder(library, std::vector<uint8_t>{9}, "Folder", FixedClock(1));
        ASSERT_TRUE(id);
        folder = *id;
    }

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

    bool memory_exists(std::string_view id) {
        return query_int(library,
                         "SELECT count(*) FROM memories WHERE id = '" + std::string(id) + "'") == 1;
    }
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
    EXPECT_EQ(query_int(library,
                        "SELECT count(*) FROM audit_events WHERE event = "
                        "'folder_watched' AND memory_id IS NULL"),
              2);
    exec(library, "UPDATE watched_folders SET keep_copy = 1 WHERE name = 'Second'");

    auto listed = list_watched_folders(library);
    ASSERT_TRUE(listed);
    EXPECT_EQ(*listed, (std::vector<WatchedFolder>{{folder, "Folder", {9}, false},
                                                   {*second, "Second", {1, 2}, true}}));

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
    EXPECT_EQ(*files, (std::unordered_map<std::string, WatchedFile>{
                          {"a.txt", {10, 20, "in-place", true}},
                          {"b.txt", {10, 20, "copied", false}},
                          {"skipped.bin", {10, 20, std::nullopt, false}},
                      }));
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
    const std::vector<Case> cases = {
        {"in-place", false, false, false, false, true},
        {"in-place-twice", false, false, false, true, false},
        {"owned-dropped", true, true, true, false, true},
        {"owned-kept", true, true, false, false, false},
        {"owned-twice", true, true, true, true, false},
        {"added-by-hand", true, false, true, false, false},
    };
    int64_t expected_forgotten = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        insert_memory(library, {.id = c.name, .stored_copy = c.stored_copy});
        add_file(c.name, c.name, c.owns_copy);
        if (c.also_watched_elsewhere) add_file(c.name, c.name, false, *other_folder);

        ASSERT_TRUE(unwatch_file(library, folder, c.name, c.drop_owned_copy));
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
    ASSERT_TRUE(replace_watched_file(library, folder, "doc.txt", "old"));
    EXPECT_TRUE(memory_exists("old"));
    EXPECT_EQ(query_int(library, "SELECT count(*) FROM watched_files"), 1);

    ASSERT_TRUE(replace_watched_file(library, folder, "doc.txt", "new"));
    EXPECT_FALSE(memory_exists("old"));
    EXPECT_EQ(query_int(library, "SELECT count(*) FROM watched_files"), 0);
    EXPECT_EQ(testing::query_text(library, "SELECT memory_id FROM turn_sources"), "new");
    EXPECT_EQ(query_int(library, "SELECT forgotten FROM turns"), 0);
}

TEST_F(WatchedFoldersTest, ReplacingWithoutAReplacementRetiresTheMemory) {
    insert_memory(library, {.id = "old", .stored_copy = false});
    add_file("doc.txt", "old");
    testing::insert_turn(library, "chat", 0, {"old"});
    ASSERT_TRUE(replace_watched_file(library, folder, "doc.txt", std::nullopt));
    EXPECT_FALSE(memory_exists("old"));
    EXPECT_EQ(query_int(library, "SELECT forgotten FROM turns"), 1);
    ASSERT_TRUE(replace_watched_file(library, folder, "unknown.txt", "old"));
}

TEST(FileRemovalGuard, DeletesItsFileWhenReleased) {
    base::testing::TempDir dir;
    const fs::path file = dir / "half-written";
    std::ofstream(file) << "partial";
    { FileRemovalGuard guard(file); }
    EXPECT_FALSE(fs::exists(file));
    { FileRemovalGuard guard(dir / "never-made"); }  // a missing file is no failure
}

}  // namespace
}  // namespace fennu::core
