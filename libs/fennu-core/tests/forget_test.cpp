#include "fennu/core/forget.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include "fennu/core/jobs.hpp"
#include "fennu/core/library.hpp"
#include "fennu/core/settings.hpp"
#include "fennu/core/space_reserve.hpp"
#include "indexing_fixtures.hpp"
#include "test_support.hpp"

namespace fennu::core {
namespace {

namespace fs = std::filesystem;
using testing::exec;
using testing::insert_asset;
using testing::insert_memory;
using testing::insert_passage;
using testing::query_int;
using testing::query_text;

class ForgetTest : public ::testing::Test {
  protected:
    testing::TestLibrary test_library;
    Library library = test_library.open();

    int64_t count(std::string_view sql) { return query_int(library, sql); }

    // Hits of a word in each full-text index, and whether the word is still among the terms
    // either index holds.
    int64_t word_hits(std::string_view word) {
        const std::string w(word);
        return count("SELECT count(*) FROM chunks_fts WHERE chunks_fts MATCH '" + w + "'") +
               count("SELECT count(*) FROM chunks_tri WHERE chunks_tri MATCH '" + w + "'") +
               count("SELECT count(*) FROM temp.fts_terms WHERE term = '" + w + "'") +
               count("SELECT count(*) FROM temp.tri_terms WHERE term = '" + w.substr(0, 3) + "'");
    }

    void SetUp() override {
        exec(library,
             "CREATE VIRTUAL TABLE temp.fts_terms USING fts5vocab(main, chunks_fts, 'row');"
             "CREATE VIRTUAL TABLE temp.tri_terms USING fts5vocab(main, chunks_tri, 'row');");
    }

    // A screenshot with every kind of derived row.
    std::vector<fs::path> add_screenshot(const std::string& id, const std::string& word) {
        insert_memory(library, {.id = id, .source_type = "screenshot"});
        std::vector<fs::path> files = {insert_asset(library, id, "original", "png bytes"),
                                       insert_asset(library, id, "thumbnail", "jpeg bytes")};
        const int64_t title = insert_passage(library, id, "title", 0, "Shot");
        const int64_t ocr = insert_passage(library, id, "ocr", 0, word + " on screen");
        const std::vector<EmbeddingOutcome> vectors = {
            {id, TextPart{title}, std::vector<float>{1.0f}},
            {id, TextPart{ocr}, std::vector<float>{1.0f}},
            {id, ImagePart{}, std::vector<float>{1.0f}},
        };
        EXPECT_TRUE(apply_embedding_results(library, "model", vectors));
        EXPECT_TRUE(insert_job(library, job::kOcr, id, job::kCompleted, std::nullopt));
        return files;
    }
};

TEST_F(ForgetTest, AnUnknownIdForgetsNothing) {
    EXPECT_EQ(erase_memory(library, "nobody"), false);
    EXPECT_EQ(count("SELECT count(*) FROM audit_events WHERE event = 'memory_forgotten'"), 0);
    EXPECT_FALSE(library.conn().in_transaction());
}

TEST_F(ForgetTest, ForgettingAScreenshotLeavesNoTrace) {
    const auto files = add_screenshot("shot", "zanzibarite");
    const auto kept_files = add_screenshot("kept", "quokkaland");
    const std::string vector_ids =
        *query_text(library,
                    "SELECT group_concat(id) FROM (SELECT id FROM embeddings "
                    "WHERE memory_id = 'shot' ORDER BY id)");
    ASSERT_EQ(word_hits("zanzibarite"), 4);

    testing::CapturedLog log;
    ASSERT_EQ(erase_memory(library, "shot"), true);

    EXPECT_EQ(count("SELECT count(*) FROM memories WHERE id = 'shot'"), 0);
    for (const auto& file : files) EXPECT_FALSE(fs::exists(file)) << file;
    for (const std::string table : {"assets", "chunks", "embeddings", "jobs"})
        EXPECT_EQ(count("SELECT count(*) FROM " + table + " WHERE memory_id = 'shot'"), 0) << table;
    EXPECT_EQ(word_hits("zanzibarite"), 0);
    EXPECT_EQ(count("SELECT count(*) FROM removed_vectors"), 3);
    EXPECT_EQ(
        query_text(library,
                   "SELECT group_concat(id) FROM (SELECT id FROM removed_vectors ORDER BY id)"),
        vector_ids);
    EXPECT_EQ(query_text(library,
                         "SELECT event || ':' || memory_id FROM audit_events "
                         "WHERE event = 'memory_forgotten'"),
              "memory_forgotten:shot");
    EXPECT_TRUE(log.sink().lines().empty());

    // The other memory is untouched.
    EXPECT_EQ(word_hits("quokkaland"), 4);
    for (const auto& file : kept_files) EXPECT_TRUE(fs::exists(file));
    EXPECT_EQ(count("SELECT count(*) FROM embeddings WHERE memory_id = 'kept'"), 3);
}

TEST_F(ForgetTest, KeptChatTurnsCitingTheMemoryAreWiped) {
    insert_memory(library, {.id = "gone"});
    insert_memory(library, {.id = "other"});
    testing::insert_turn(library, "chat", 0, {"other", "gone"});
    testing::insert_turn(library, "chat", 1, {"other"});

    ASSERT_EQ(erase_memory(library, "gone"), true);
    EXPECT_EQ(query_text(library,
                         "SELECT question || '|' || answer || '|' || "
                         "ifnull(search, 'NULL') || '|' || forgotten FROM turns "
                         "WHERE ordinal = 0"),
              "what?||NULL|1");
    EXPECT_EQ(count("SELECT count(*) FROM turn_sources WHERE ordinal = 0"), 0);
    EXPECT_EQ(query_text(library, "SELECT answer || forgotten FROM turns WHERE ordinal = 1"),
              "an answer [1]0");
    EXPECT_EQ(count("SELECT count(*) FROM turn_sources WHERE ordinal = 1"), 1);
}

TEST_F(ForgetTest, AWatchedFileKeepsItsRowWithoutAMemory) {
    insert_memory(library, {.id = "m"});
    exec(library,
         "INSERT INTO watched_folders (id, bookmark, name, added_at) VALUES ('f', x'00', 'F', 1);"
         "INSERT INTO watched_files (folder_id, path, size, modified, memory_id) "
         "VALUES ('f', 'a.txt', 1, 1, 'm');");
    ASSERT_EQ(erase_memory(library, "m"), true);
    EXPECT_EQ(count("SELECT memory_id IS NULL FROM watched_files WHERE path = 'a.txt'"), 1);
}

TEST_F(ForgetTest, FilesAlreadyGoneOrUnremovable) {
    const auto files = add_screenshot("shot", "word");
    fs::remove(files[0]);
    fs::remove(files[1]);
    fs::create_directory(files[1]);  // unlink refuses a folder
    testing::CapturedLog log;
    ASSERT_EQ(erase_memory(library, "shot"), true);
    const auto lines = log.sink().lines();
    ASSERT_EQ(lines.size(), 1u);  // nothing for the file that was already gone
    EXPECT_EQ(lines[0].target, "fennu_core::forget");
    EXPECT_EQ(lines[0].message, "could not remove a forgotten file");
    EXPECT_EQ(lines[0].fields.at(0).name, "error");
}

TEST_F(ForgetTest, AFailureBeforeTheCommitTouchesNothing) {
    const auto files = add_screenshot("shot", "zanzibarite");
    exec(library,
         "CREATE TEMP TRIGGER refuse_audit BEFORE INSERT ON audit_events "
         "BEGIN SELECT RAISE(ABORT, 'audit refused'); END;");
    auto forgotten = erase_memory(library, "shot");
    ASSERT_FALSE(forgotten);
    EXPECT_EQ(forgotten.error().kind(), LibraryError::Kind::Database);
    EXPECT_FALSE(library.conn().in_transaction());
    EXPECT_EQ(count("SELECT count(*) FROM memories WHERE id = 'shot'"), 1);
    for (const auto& file : files) EXPECT_TRUE(fs::exists(file));
    EXPECT_EQ(word_hits("zanzibarite"), 4);
    EXPECT_EQ(count("SELECT count(*) FROM embeddings"), 3);
    EXPECT_EQ(count("SELECT count(*) FROM removed_vectors"), 0);
}

// A small file system of its own (a tmpfs), so that the disk can be filled to the last byte.
class SmallDisk {
  public:
    explicit SmallDisk(const fs::path& where) : path_(where) {
        fs::create_directories(path_);
        mounted_ = ::mount("tmpfs", path_.c_str(), "tmpfs", 0, "size=24m,mode=0700") == 0;
    }
    ~SmallDisk() {
        if (mounted_) ::umount2(path_.c_str(), MNT_DETACH);
    }
    bool mounted() const { return mounted_; }
    // Writes a filler file until not one more byte fits.
    void fill() {
        const int fd = ::open((path_ / "filler").c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
        ASSERT_GE(fd, 0);
        const std::string block(1 << 20, 'x');
        for (std::size_t size = block.size(); size > 0;) {
            if (::write(fd, block.data(), size) < 0) size /= 2;
        }
        ::close(fd);
    }
    void empty() { fs::remove(path_ / "filler"); }

  private:
    fs::path path_;
    bool mounted_ = false;
};

TEST(ForgetOnAFullDisk, TheReserveOrTheMemorysOwnFilesMakeRoom) {
    base::testing::TempDir dir;
    SmallDisk disk(dir / "disk");
    if (!disk.mounted()) GTEST_SKIP() << "mounting a tmpfs needs root";
    base::MemoryKeyStore keys;
    auto opened = open_library(dir / "disk" / "library", keys);
    ASSERT_TRUE(opened) << opened.error().debug();
    Library& library = *opened;
    EXPECT_EQ(fs::file_size(dir / "disk" / "library" / kSpaceReserveFileName), kSpaceReserveBytes);

    // Memories whose deletion writes many pages: long passages in both word indexes.
    std::string text;
    for (int w = 0; w < 400; ++w) text += "word" + std::to_string(w * 7919 % 10007) + " ";
    auto add = [&](const std::string& id, bool with_files) {
        insert_memory(library, {.id = id});
        for (int p = 0; p < 20; ++p) insert_passage(library, id, "body", p, text + id);
        if (with_files) insert_asset(library, id, "original", std::string(2 * 1024 * 1024, 'o'));
    };
    add("kept-in-place", false);
    add("copied", true);
    add("stuck", false);
    ASSERT_TRUE(checkpoint_wal(library.conn()));

    struct Case {
        std::string id;
        bool reserve;  // the reserve is there when the disk fills
        bool forgotten;
    };
    const std::vector<Case> cases = {
        {"kept-in-place", true, true},  // the reserve makes room
        {"copied", false, true},        // its own files do
        {"stuck", false, false},        // nothing can: refused whole, nothing lost
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.id);
        disk.empty();
        ASSERT_TRUE(checkpoint_wal(library.conn()));  // no room left over in the log either
        if (c.reserve)
            ASSERT_TRUE(keep_space_reserve(library));
        else
            give_up_space_reserve(library);
        disk.fill();
        ASSERT_FALSE(set_setting(library, "probe", std::string(64 * 1024, 'p')))
            << "the disk is not full";
        auto erased = erase_memory(library, c.id);
        EXPECT_EQ(erased.has_value(), c.forgotten) << (erased ? "" : erased.error().debug());
        EXPECT_FALSE(library.conn().in_transaction());
        EXPECT_EQ(query_int(library, "SELECT count(*) FROM memories WHERE id = '" + c.id + "'"),
                  c.forgotten ? 0 : 1);
        EXPECT_EQ(
            query_int(library, "SELECT count(*) FROM chunks WHERE memory_id = '" + c.id + "'"),
            c.forgotten ? 0 : 20);
    }
    disk.empty();
    EXPECT_EQ(query_int(library, "SELECT count(*) FROM memories"), 1);
}

}  // namespace
}  // namespace fennu::core
