#include "fennu/core/forget.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <span>
#include <thread>

#include "fennu/base/testing/small_disk.hpp"
#include "fennu/core/jobs.hpp"
#include "fennu/core/kept_chats.hpp"
#include "fennu/core/keyword_search.hpp"
#include "fennu/core/library.hpp"
#include "fennu/core/memory_view.hpp"
#include "fennu/core/settings.hpp"
#include "fennu/core/space_reserve.hpp"
#include "fennu/core/transcripts.hpp"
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

// Whether any page of the database file or of its write-ahead log holds `needle` once decrypted
// with the library's key, as anyone holding the key could read it: used pages, free pages and old
// frames alike. The pages are SQLCipher's: AES-256-CBC over all but the reserve at their end, whose
// first 16 bytes are the IV; the first page begins with the 16-byte salt, left as it is.
std::vector<uint8_t> read_bytes(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

bool pages_hold(const fs::path& db_path, std::span<const uint8_t> key, std::string_view needle) {
    constexpr std::size_t kPage = 4096, kReserve = 80, kSalt = 16;
    auto holds = [&](const uint8_t* page, uint32_t number) {
        const std::size_t skip = number == 1 ? kSalt : 0;
        const std::size_t size = kPage - kReserve - skip;
        std::vector<uint8_t> plain(size + 16);
        EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
        int n = 0;
        const bool decrypted =
            EVP_DecryptInit_ex(ctx, EVP_aes_256_cbc(), nullptr, key.data(),
                               page + kPage - kReserve) == 1 &&
            EVP_CIPHER_CTX_set_padding(ctx, 0) == 1 &&
            EVP_DecryptUpdate(ctx, plain.data(), &n, page + skip, static_cast<int>(size)) == 1;
        EVP_CIPHER_CTX_free(ctx);
        EXPECT_TRUE(decrypted);
        return std::string_view(reinterpret_cast<const char*>(plain.data()), size).find(needle) !=
               std::string_view::npos;
    };
    const auto file = read_bytes(db_path);
    for (std::size_t at = 0; at + kPage <= file.size(); at += kPage)
        if (holds(file.data() + at, static_cast<uint32_t>(at / kPage + 1))) return true;
    // The log: a 32-byte header, then frames of a 24-byte header (the page number first, big
    // endian) and the page.
    fs::path wal = db_path;
    wal += "-wal";
    if (!fs::exists(wal)) return false;
    const auto log = read_bytes(wal);
    for (std::size_t at = 32; at + 24 + kPage <= log.size(); at += 24 + kPage) {
        const uint32_t number = uint32_t{log[at]} << 24 | uint32_t{log[at + 1]} << 16 |
                                uint32_t{log[at + 2]} << 8 | log[at + 3];
        if (holds(log.data() + at + 24, number)) return true;
    }
    return false;
}

// A search reading while something is deleted holds an older state of the library, which the
// checkpoint after the deletion may not overwrite: the deleted text stayed in the log and in the
// database file, and the deletion was reported done. Each deletion now waits for the search to
// end (new ones held back) and empties the log.
TEST_F(ForgetTest, DeletedTextLeavesTheLogAndTheFileThoughASearchWasReading) {
    const fs::path db_path = test_library.folder / kDatabaseFileName;
    const auto key = derive_library_key(library.master_key(), KeyPurpose::DatabaseKey);
    struct Case {
        std::string name;
        std::function<std::string()> make;  // gives what must be gone afterwards
        std::function<Result<void>()> remove;
    };
    auto done = [](auto result) -> Result<void> {
        if (!result) return fail(result.error());
        return {};
    };
    const std::vector<Case> cases = {
        {"forgotten memory",
         [&] {
             add_screenshot("shot", "zanzibarite");
             return std::string("zanzibarite on screen");
         },
         [&] { return done(erase_memory(library, "shot")); }},
        {"deleted chat",
         [&] {
             exec(library,
                  "INSERT INTO conversations (id, title, created_at, updated_at) "
                  "VALUES ('c', 'a chat', 1, 1);"
                  "INSERT INTO turns (conversation_id, ordinal, question, answer, created_at) "
                  "VALUES ('c', 0, 'where is the quetzalcoatlite?', 'nowhere', 1);");
             return std::string("where is the quetzalcoatlite?");
         },
         [&] { return done(delete_conversation(library, "c")); }},
        {"transcribed recording",
         [&] {
             insert_memory(library, {.id = "note", .source_type = "voice_note"});
             insert_asset(library, "note", "original", "the recording");
             insert_passage(library, "note", "transcript", 0, "spoken words", 0);
             // Its copy is unreadable once its wrapped key is gone from every page.
             const std::string hex = *query_text(
                 library, "SELECT hex(wrapped_key) FROM assets WHERE memory_id = 'note'");
             std::string bytes;
             for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
                 bytes += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
             return bytes;
         },
         [&] { return delete_transcribed_recording(library, "note"); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string secret = c.make();
        ASSERT_TRUE(checkpoint_wal(library.conn()));
        ASSERT_TRUE(pages_hold(db_path, key.span(), secret)) << "the scan finds nothing";

        std::optional<SearchRead> search;
        {
            auto begun = begin_search_read(*library.readers());
            ASSERT_TRUE(begun) << begun.error().message();
            search.emplace(std::move(*begun));
        }
        std::promise<Result<void>> removed;
        auto outcome = removed.get_future();
        std::jthread remover([&] { removed.set_value(c.remove()); });
        // The search ends a while into the deletion, which waits for it; it ended at once.
        (void)outcome.wait_for(std::chrono::milliseconds(500));
        search.reset();
        auto result = outcome.get();
        EXPECT_TRUE(result) << result.error().debug();
        EXPECT_FALSE(pages_hold(db_path, key.span(), secret));
    }
}

using base::testing::SmallDisk;

// The reserve makes the room; without it the forget is refused whole. A memory's own files
// never make room: removed before a retry that failed as well, they left the memory listed
// without its original.
TEST(ForgetOnAFullDisk, TheReserveMakesRoomElseNothingIsTouched) {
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
    std::map<std::string, std::pair<fs::path, uintmax_t>> files;  // with the size on disk
    auto add = [&](const std::string& id, std::size_t file_bytes) {
        insert_memory(library, {.id = id});
        for (int p = 0; p < 20; ++p) insert_passage(library, id, "body", p, text + id);
        if (file_bytes == 0) return;
        const fs::path file = insert_asset(library, id, "original", std::string(file_bytes, 'o'));
        files[id] = {file, fs::file_size(file)};
    };
    add("kept-in-place", 0);
    add("copied-with-reserve", 2 * 1024 * 1024);
    add("copied-small", 1024);  // too small to make the room: it was lost all the same
    add("copied-large", 2 * 1024 * 1024);
    add("stuck", 0);
    ASSERT_TRUE(checkpoint_wal(library.conn()));

    struct Case {
        std::string id;
        bool reserve;  // the reserve is there when the disk fills
        bool forgotten;
    };
    const std::vector<Case> cases = {
        {"kept-in-place", true, true},        // the reserve makes room
        {"copied-with-reserve", true, true},  // the same, and its files go after the commit
        {"copied-small", false, false},       // refused whole: its files stay, as its rows do
        {"copied-large", false, false},      {"stuck", false, false},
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
        if (files.contains(c.id)) {
            EXPECT_EQ(
                query_int(library, "SELECT count(*) FROM assets WHERE memory_id = '" + c.id + "'"),
                c.forgotten ? 0 : 1);
            std::error_code ec;
            const auto& [file, size] = files[c.id];
            EXPECT_EQ(fs::file_size(file, ec), c.forgotten ? static_cast<uintmax_t>(-1) : size);
        }
    }
    disk.empty();
    EXPECT_EQ(query_int(library, "SELECT count(*) FROM memories"), 3);
}

// A library closed cleanly, then its disk filled by another program: the log and its index could
// not be made beside the database, nor the open's own writes, and the library stayed closed with
// "disk I/O error". It opens on the reserve kept for forgetting, tells that the disk is full, and
// searching, forgetting and exporting work.
TEST(ForgetOnAFullDisk, ALibraryOpensOnAFullDiskToSearchForgetAndExport) {
    base::testing::TempDir dir;
    SmallDisk disk(dir / "disk", "40m");
    if (!disk.mounted()) GTEST_SKIP() << "mounting a tmpfs needs root";
    base::MemoryKeyStore keys;
    const fs::path folder = dir / "disk" / "library";
    {
        auto opened = open_library(folder, keys);
        ASSERT_TRUE(opened) << opened.error().debug();
        for (int i = 0; i < 40; ++i) {
            const std::string id = "note" + std::to_string(i);
            insert_memory(*opened, {.id = id});
            insert_passage(*opened, id, "body", 0, "a note about otters " + id);
            insert_asset(*opened, id, "original", "the words of " + id);
        }
    }
    ASSERT_FALSE(fs::exists(folder / "fennu.db-wal")) << "not closed cleanly";
    disk.fill();

    auto opened = open_library(folder, keys);
    ASSERT_TRUE(opened) << opened.error().debug();
    Library& library = *opened;
    EXPECT_FALSE(space_reserve_kept(library));  // what the application tells the user by
    EXPECT_FALSE(keep_space_reserve(library));
    {
        auto read = begin_search_read(*library.readers());
        ASSERT_TRUE(read) << read.error().message();
        EXPECT_EQ(read->lease.conn().query_int64("SELECT count(*) FROM chunks").value_or(-1), 40);
    }
    auto erased = erase_memory(library, "note0");
    EXPECT_EQ(erased, true) << (erased ? "" : erased.error().debug());
    auto exported = original_copy_with_name(library, "note1", AuditEvent::MemoryExported);
    ASSERT_TRUE(exported) << exported.error().debug();
    ASSERT_TRUE(*exported);
    auto bytes = std::move((*exported)->file).read_all();
    ASSERT_TRUE(bytes) << bytes.error().debug();
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(bytes->data()), bytes->size()),
              "the words of note1");
    EXPECT_EQ(query_int(library,
                        "SELECT count(*) FROM audit_events WHERE event IN "
                        "('memory_forgotten', 'memory_exported')"),
              2);
}

}  // namespace
}  // namespace fennu::core
