#include "fennu/core/forget.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <sqlite3.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <span>
#include <thread>

#include "fennu/base/testing/sleeps_at_once.hpp"
#include "fennu/base/testing/small_disk.hpp"
#include "fennu/core/jobs.hpp"
#include "fennu/core/kept_chats.hpp"
#include "fennu/core/keyword_search.hpp"
#include "fennu/core/library.hpp"
#include "fennu/core/memory_view.hpp"
#include "fennu/core/settings.hpp"
#include "fennu/core/space_reserve.hpp"
#include "fennu/core/transcripts.hpp"
#include "fennu/core/watched_folders.hpp"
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
// database file. A search that ends a while into the deletion is waited for; one that lasts longer
// is not waited for with the library locked (the deletion, done, was reported failed after twenty
// seconds): the reader pool empties the log as soon as it ends.
TEST_F(ForgetTest, DeletedTextLeavesTheLogAndTheFileThoughASearchWasReading) {
    const fs::path db_path = test_library.folder / kDatabaseFileName;
    const auto key = derive_library_key(library.master_key(), KeyPurpose::DatabaseKey);
    exec(library,
         "INSERT INTO watched_folders (id, bookmark, name, added_at) VALUES ('f', x'00', 'F', 1)");
    // The bytes of the wrapped key of a memory's copy: the copy is unreadable once they are gone
    // from every page.
    auto wrapped_key = [&](const std::string& id) {
        const std::string hex = *query_text(
            library, "SELECT hex(wrapped_key) FROM assets WHERE memory_id = '" + id + "'");
        std::string bytes;
        for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
            bytes += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
        return bytes;
    };
    struct Case {
        std::string name;
        // Each gives what must be gone afterwards; `tag` tells the rounds apart.
        std::function<std::string(const std::string& tag)> make;
        std::function<Result<void>(const std::string& tag)> remove;
    };
    auto done = [](auto result) -> Result<void> {
        if (!result) return fail(result.error());
        return {};
    };
    const std::vector<Case> cases = {
        {"forgotten memory",
         [&](const std::string& tag) {
             add_screenshot("shot" + tag, "zanzibarite" + tag);
             return "zanzibarite" + tag + " on screen";
         },
         [&](const std::string& tag) { return done(erase_memory(library, "shot" + tag)); }},
        {"deleted chat",
         [&](const std::string& tag) {
             const std::string question = "where is the quetzalcoatlite " + tag + "?";
             exec(library,
                  "INSERT INTO conversations (id, title, created_at, updated_at) "
                  "VALUES ('c" +
                      tag +
                      "', 'a chat', 1, 1);"
                      "INSERT INTO turns (conversation_id, ordinal, question, answer, created_at) "
                      "VALUES ('c" +
                      tag + "', 0, '" + question + "', 'nowhere', 1);");
             return question;
         },
         [&](const std::string& tag) { return done(delete_conversation(library, "c" + tag)); }},
        {"transcribed recording",
         [&](const std::string& tag) {
             insert_memory(library, {.id = "note" + tag, .source_type = "voice_note"});
             insert_asset(library, "note" + tag, "original", "the recording");
             insert_passage(library, "note" + tag, "transcript", 0, "spoken words", 0);
             return wrapped_key("note" + tag);
         },
         [&](const std::string& tag) {
             return delete_transcribed_recording(library, "note" + tag);
         }},
        {"copy released by its watched folder",
         [&](const std::string& tag) {
             insert_memory(library, {.id = "copy" + tag, .bookmark = std::vector<uint8_t>{1}});
             insert_asset(library, "copy" + tag, "original", "the folder's copy");
             exec(library,
                  "INSERT INTO watched_files (folder_id, path, size, modified, memory_id, "
                  "owns_copy) VALUES ('f', 'copy" +
                      tag + "', 1, 1, 'copy" + tag + "', 1)");
             return wrapped_key("copy" + tag);
         },
         [&](const std::string&) { return release_owned_copies(library, "f"); }},
        {"watched file replaced",
         [&](const std::string& tag) {
             insert_memory(library, {.id = "old" + tag, .stored_copy = false});
             insert_memory(library, {.id = "new" + tag, .stored_copy = false});
             insert_passage(library, "old" + tag, "body", 0, "xylophonist" + tag + " draft");
             exec(library,
                  "INSERT INTO watched_files (folder_id, path, size, modified, memory_id) "
                  "VALUES ('f', 'doc" +
                      tag + "', 1, 1, 'old" + tag + "')");
             return "xylophonist" + tag + " draft";
         },
         [&](const std::string& tag) -> Result<void> {
             auto replaced = replace_watched_file(library, "f", "doc" + tag, "new" + tag);
             if (!replaced) return fail(replaced.error());
             // What follows the old memory (the relink) is told which it was.
             EXPECT_EQ(*replaced, "old" + tag);
             return {};
         }},
    };
    base::testing::SleepsAtOnce clock;
    for (const auto& c : cases) {
        for (const bool held : {false, true}) {
            SCOPED_TRACE(c.name + (held ? ", search held across" : ", search ending meanwhile"));
            const std::string tag = held ? "b" : "a";
            const std::string secret = c.make(tag);
            ASSERT_TRUE(checkpoint_wal(library.conn()));
            ASSERT_TRUE(pages_hold(db_path, key.span(), secret)) << "the scan finds nothing";

            std::optional<SearchRead> search;
            {
                auto begun = begin_search_read(*library.readers());
                ASSERT_TRUE(begun) << begun.error().message();
                search.emplace(std::move(*begun));
            }
            if (!held) {
                std::promise<Result<void>> removed;
                auto outcome = removed.get_future();
                std::jthread remover([&] { removed.set_value(c.remove(tag)); });
                // The search ends a while into the deletion, which waits for it.
                (void)outcome.wait_for(std::chrono::milliseconds(500));
                search.reset();
                auto result = outcome.get();
                EXPECT_TRUE(result) << result.error().debug();
            } else {
                library.set_env(clock);
                const auto before = clock.slept();
                auto result = c.remove(tag);
                EXPECT_TRUE(result) << result.error().debug();
                // Done with the search still open, having waited about a second at most.
                EXPECT_LE(clock.slept() - before, std::chrono::milliseconds(1250));
                search.reset();
                library.set_env(base::Env::real());
            }
            EXPECT_FALSE(pages_hold(db_path, key.span(), secret));
        }
    }
}

using base::testing::SmallDisk;

// A passage of many distinct words: its erase writes many pages of both word indexes.
std::string long_passage() {
    std::string text;
    for (int w = 0; w < 400; ++w) text += "word" + std::to_string(w * 7919 % 10007) + " ";
    return text;
}

// A memory whose erase writes many pages.
void add_memory_long_to_erase(Library& library, const std::string& id) {
    const std::string text = long_passage();
    insert_memory(library, {.id = id});
    for (int p = 0; p < 20; ++p) insert_passage(library, id, "body", p, text);
}

// The reserve makes the room; without it the forget is refused whole. A memory's own files
// never make room: removed before a retry that failed as well, they left the memory listed
// without its original.
TEST(ForgetOnAFullDisk, TheReserveMakesRoomElseNothingIsTouched) {
    base::testing::TempDir dir;
    // Room for the copies below with the headroom a copy leaves free.
    SmallDisk disk(dir / "disk", "40m");
    if (!disk.mounted()) GTEST_SKIP() << "mounting a tmpfs needs root";
    base::MemoryKeyStore keys;
    auto opened = open_library(dir / "disk" / "library", keys);
    ASSERT_TRUE(opened) << opened.error().debug();
    Library& library = *opened;
    EXPECT_EQ(fs::file_size(dir / "disk" / "library" / kSpaceReserveFileName), kSpaceReserveBytes);

    // Memories whose deletion writes many pages.
    const std::string text = long_passage();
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

// A forget on a full disk commits in the reserve's room. New content asked for meanwhile (imports
// seal their copies with the library's lock let go) is refused rather than the reserve made again
// in that room, which would leave the forget none; the reserve comes back after the forget.
TEST(ForgetOnAFullDisk, NewContentMeanwhileTakesNoneOfTheRoomTheForgetFreed) {
    base::testing::TempDir dir;
    SmallDisk disk(dir / "disk", "40m");
    if (!disk.mounted()) GTEST_SKIP() << "mounting a tmpfs needs root";
    base::MemoryKeyStore keys;
    auto opened = open_library(dir / "disk" / "library", keys);
    ASSERT_TRUE(opened) << opened.error().debug();
    Library& library = *opened;
    ASSERT_TRUE(space_reserve_kept(library));
    add_memory_long_to_erase(library, "old");
    ASSERT_TRUE(checkpoint_wal(library.conn()));
    disk.fill();
    ASSERT_FALSE(set_setting(library, "probe", std::string(64 * 1024, 'p')))
        << "the disk is not full";

    int tries = 0;
    std::optional<bool> room_meanwhile;
    bool reserve_meanwhile = false;
    auto erased = erase_memory(library, "old", [&](db::Connection&) -> Result<void> {
        if (++tries == 2) {
            std::thread([&] {
                room_meanwhile = room_for_new_content(library.env(), library.root()).has_value();
            }).join();
            reserve_meanwhile = space_reserve_kept(library);
        }
        return {};
    });
    EXPECT_EQ(tries, 2) << "the first try fitted";
    ASSERT_TRUE(erased) << erased.error().debug();
    EXPECT_TRUE(*erased);
    EXPECT_EQ(room_meanwhile, false);
    EXPECT_FALSE(reserve_meanwhile);
    EXPECT_EQ(query_int(library, "SELECT count(*) FROM memories WHERE id = 'old'"), 0);

    disk.empty();
    EXPECT_TRUE(room_for_new_content(library));
    EXPECT_TRUE(space_reserve_kept(library));
}

// The reserve is made by new content's room check with the library's lock let go. A forget on a
// full disk that meets it being made waits until it is whole and let go: removed while its maker
// still holds it open, it frees no room, and the forget failed for want of room all the same.
TEST(ForgetOnAFullDisk, TakesTheRoomOfAReserveBeingMadeOnceItIsWhole) {
    // Holds the first reserve's flush, once written whole, and says when it is there.
    class SlowReserve final : public base::EnvWrapper {
      public:
        SlowReserve() : EnvWrapper(base::Env::real()) {}
        std::promise<void> written;
        std::shared_future<void> forgotten;
        std::atomic<int> tries = 0;
        std::expected<base::UniqueFd, base::IoError> create_new(const fs::path& path,
                                                                mode_t mode) override {
            auto fd = EnvWrapper::create_new(path, mode);
            if (fd && path.filename() == kSpaceReserveFileName && !seen_.exchange(true))
                reserve_fd_ = fd->get();
            return fd;
        }
        std::expected<void, base::IoError> sync(int fd) override {
            if (int held = fd; reserve_fd_.compare_exchange_strong(held, -1)) {
                written.set_value();
                // Held while the forget tries: a forget that retries meanwhile has taken the
                // reserve from under its maker, and the hold then lasts until it is over. One
                // that waits for the making makes no retry, and the hold ends after a while.
                const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(2);
                while (tries < 2 && std::chrono::steady_clock::now() < until)
                    std::this_thread::sleep_for(std::chrono::milliseconds(10));
                if (tries >= 2) forgotten.wait();
            }
            return EnvWrapper::sync(fd);
        }

      private:
        std::atomic<bool> seen_ = false;  // only the first reserve made
        std::atomic<int> reserve_fd_ = -1;
    };

    base::testing::TempDir dir;
    SmallDisk disk(dir / "disk", "40m");
    if (!disk.mounted()) GTEST_SKIP() << "mounting a tmpfs needs root";
    base::MemoryKeyStore keys;
    auto opened = open_library(dir / "disk" / "library", keys);
    ASSERT_TRUE(opened) << opened.error().debug();
    Library& library = *opened;
    add_memory_long_to_erase(library, "old");
    ASSERT_TRUE(checkpoint_wal(library.conn()));
    ASSERT_TRUE(give_up_space_reserve(library));
    SlowReserve env;
    library.set_env(env);
    ASSERT_TRUE(disk.leave_free(kSpaceReserveBytes + 4 * 1024));

    std::promise<void> forget_over;
    env.forgotten = forget_over.get_future().share();
    std::future<bool> made = std::async(std::launch::async, [&] {
        (void)room_for_new_content(library.env(), library.root());
        return true;
    });
    env.written.get_future().wait();
    // The first try is refused at once, as the full disk would refuse it after its work.
    auto erased = erase_memory(library, "old", [&](db::Connection&) -> Result<void> {
        if (++env.tries == 1) return fail(DbError{SQLITE_FULL, "database or disk is full"});
        return {};
    });
    forget_over.set_value();
    made.wait();
    library.set_env(base::Env::real());
    EXPECT_EQ(env.tries, 2) << "the first try fitted";
    ASSERT_TRUE(erased) << erased.error().debug();
    EXPECT_TRUE(*erased);
    EXPECT_EQ(query_int(library, "SELECT count(*) FROM memories WHERE id = 'old'"), 0);
    disk.empty();
}

// A changed watched file: its old memory goes, its citations move to the new one and its row is
// dropped. On a disk with room for small commits but not for the erase, the row and the citations
// went in commits of their own first: the old memory stayed, searchable, with no row to remove it
// by, and the chats citing it pointed at the new one. Now all of it commits together or not at all.
TEST(ForgetOnAFullDisk, AChangedWatchedFileKeepsItsRowAndCitationsWhenTheEraseIsRefused) {
    base::testing::TempDir dir;
    SmallDisk disk(dir / "disk");
    if (!disk.mounted()) GTEST_SKIP() << "mounting a tmpfs needs root";
    base::MemoryKeyStore keys;
    auto opened = open_library(dir / "disk" / "library", keys);
    ASSERT_TRUE(opened) << opened.error().debug();
    Library& library = *opened;

    const std::string text = long_passage();
    insert_memory(library, {.id = "old", .stored_copy = false});
    for (int p = 0; p < 40; ++p) insert_passage(library, "old", "body", p, text);
    insert_memory(library, {.id = "new", .stored_copy = false});
    exec(library,
         "INSERT INTO watched_folders (id, bookmark, name, added_at) VALUES ('f', x'00', 'F', 1);"
         "INSERT INTO watched_files (folder_id, path, size, modified, memory_id) "
         "VALUES ('f', 'doc.txt', 1, 1, 'old');");
    testing::insert_turn(library, "chat", 0, {"old"});
    ASSERT_TRUE(checkpoint_wal(library.conn()));
    // A log with room for a few small commits, which start over at its beginning; none on the
    // disk beyond.
    ASSERT_TRUE(set_setting(library, "pad", std::string(128 * 1024, 'p')));
    exec(library, "DELETE FROM settings WHERE key = 'pad'; PRAGMA wal_checkpoint(RESTART);");
    give_up_space_reserve(library);
    disk.fill();

    auto replaced = replace_watched_file(library, "f", "doc.txt", "new");
    ASSERT_FALSE(replaced) << "the erase fitted";
    EXPECT_FALSE(library.conn().in_transaction());
    EXPECT_EQ(query_int(library, "SELECT count(*) FROM memories WHERE id = 'old'"), 1);
    EXPECT_EQ(
        query_text(library, "SELECT ifnull(group_concat(memory_id), 'no row') FROM watched_files"),
        "old");
    EXPECT_EQ(query_text(library, "SELECT group_concat(memory_id) FROM turn_sources"), "old");

    // With room again, the same change goes through whole.
    disk.empty();
    replaced = replace_watched_file(library, "f", "doc.txt", "new");
    ASSERT_TRUE(replaced) << replaced.error().debug();
    EXPECT_EQ(*replaced, "old");
    EXPECT_EQ(query_int(library, "SELECT count(*) FROM memories WHERE id = 'old'"), 0);
    EXPECT_EQ(query_int(library, "SELECT count(*) FROM watched_files"), 0);
    EXPECT_EQ(query_text(library, "SELECT group_concat(memory_id) FROM turn_sources"), "new");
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
