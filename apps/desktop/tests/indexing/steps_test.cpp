// The indexer's steps over a real library and the real extraction helper, passes driven by a
// clock that moves only when the loop sleeps.

#include "indexing/steps.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "app/app_fixture.hpp"
#include "fake_server.hpp"
#include "fennu/base/sha256.hpp"
#include "fennu/base/testing/environment.hpp"
#include "fennu/base/testing/small_disk.hpp"
#include "fennu/core/asset_store.hpp"
#include "fennu/core/document_import.hpp"
#include "fennu/core/forget.hpp"
#include "fennu/core/indexing_work.hpp"
#include "fennu/core/jobs.hpp"
#include "fennu/core/keyword_search.hpp"
#include "fennu/core/settings.hpp"
#include "fennu/core/transcripts.hpp"
#include "fennu/extract/jobs.hpp"
#include "fennu/spawn/guard.hpp"
#include "indexing/scheduling.hpp"
#include "ingest/chunking.hpp"
#include "library/lifecycle.hpp"
#include "manifest_fixture.hpp"

namespace fennu::desktop::indexing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Bookmarks in these tests are the file's path.
class PathOpener final : public base::BookmarkOpener {
  public:
    std::expected<int, base::IoError> open(std::span<const uint8_t> bookmark) override {
        const std::string path(bookmark.begin(), bookmark.end());
        const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) return std::unexpected(base::IoError::from_errno(errno));
        return fd;
    }
};

// A memory kept in place: its original is the file at `path`.
std::string keep_in_place(core::Library& lib, const fs::path& path, core::SourceType type,
                          std::string mime, int64_t captured_at) {
    core::NewMemory memory;
    memory.content_hash = std::string(64, 'a');
    memory.source_type = type;
    memory.mime_type = std::move(mime);
    auto id = core::create_memory(lib, memory);
    EXPECT_TRUE(id);
    if (!id) return {};
    const std::string p = path.string();
    EXPECT_TRUE(core::set_source_bookmark(
        lib, *id, std::span(reinterpret_cast<const uint8_t*>(p.data()), p.size())));
    auto stmt =
        lib.conn().prepare("UPDATE memories SET stored_copy = 0, captured_at = ?2 WHERE id = ?1");
    stmt->bind(1, *id).bind(2, captured_at);
    EXPECT_TRUE(stmt->run());
    return *id;
}

// A recording or video made by ffmpeg from its `inputs`.
fs::path make_media(const fs::path& path, const std::string& inputs) {
    const std::string command =
        "ffmpeg -nostdin -loglevel error -y " + inputs + " -shortest " + path.string();
    EXPECT_EQ(std::system(command.c_str()), 0);
    return path;
}

class IndexerStepsTest : public ::testing::Test, public app::testing::AppFixture {
  protected:
    explicit IndexerStepsTest(bool embedding = false, std::string script = "{}") {
        auto options = app::testing::test_options(dir.path());
        if (embedding) {
            // The fake embedding server, started by the search runtime as the real one is.
            options.search.start = [this, script](const std::optional<fs::path>&) {
                using Kind = inference::EmbeddingStatus::Kind;
                auto runtime =
                    inference::testing::start_fake_embedding(dir.path() / "e.gguf", script);
                return inference::EmbeddingStatus{runtime ? Kind::Ready : Kind::Unavailable,
                                                  runtime};
            };
        }
        EXPECT_EQ(app::set_up(app, runtime, std::move(options)), app::SetupOutcome::Ready);
        library().set_bookmark_opener(std::make_unique<PathOpener>());
    }
    // The helper built in this tree.
    static Tools helper_tools() {
        Tools tools;
        tools.extract_helper = [] { return std::optional<fs::path>(FENNU_EXTRACT_PATH); };
        return tools;
    }

    core::Library& library() { return **app.state->lock_library().value(); }

    Seams seams() {
        return Seams{.wall_ms =
                         [this] {
                             ++wall_reads;
                             if (on_wall_read) on_wall_read(wall_reads);
                             return wall;
                         },
                     .monotonic = [this] { return mono; },
                     .sleep =
                         [this](std::chrono::milliseconds d) {
                             wall += d.count();
                             mono += d;
                             return true;
                         },
                     .power = [] { return PowerReading{}; },
                     .lower_priority = {}};
    }

    // A memory kept in place: its original is the file at `path`.
    std::string in_place(const fs::path& path, core::SourceType type, std::string mime,
                         int64_t captured_at) {
        return keep_in_place(library(), path, type, std::move(mime), captured_at);
    }

    std::string ocr_job(const std::string& id) {
        auto stmt = library().conn().prepare(
            "SELECT state || ':' || attempts || ':' || ifnull(last_error, '') FROM jobs WHERE "
            "memory_id = ?1 AND kind = 'ocr' ORDER BY id DESC LIMIT 1");
        stmt->bind(1, id);
        return *stmt->step() ? stmt->column_text(0) : "none";
    }

    fs::path media(const std::string& name, const std::string& inputs) {
        return make_media(dir.path() / name, inputs);
    }
    // Four seconds of one caption, "Quarterly Report 2024".
    fs::path captioned_video() {
        return media("report.mp4",
                     "-f lavfi -i color=c=white:size=640x200:rate=2:duration=4 -vf "
                     "drawtext=fontfile=/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf:"
                     "text='Quarterly Report 2024':fontsize=40:x=40:y=80 -pix_fmt yuv420p");
    }
    fs::path file_of(std::string name, std::string_view head, uint64_t size) {
        const fs::path path = dir.path() / name;
        std::ofstream out(path, std::ios::binary);
        out.write(head.data(), static_cast<std::streamsize>(head.size()));
        out.close();
        fs::resize_file(path, size);
        return path;
    }

    int64_t wall = 1'700'000'000'000;
    int wall_reads = 0;
    std::function<void(int)> on_wall_read;
    Monotonic mono{std::chrono::hours(1000)};
    Seams loop_seams = seams();
};

std::string png_header(uint32_t w, uint32_t h) {
    std::string b = "\x89PNG\r\n\x1a\n";
    b += std::string("\0\0\0\x0dIHDR", 8);
    for (uint32_t v : {w, h})
        for (int i = 3; i >= 0; --i) b += static_cast<char>((v >> (8 * i)) & 0xFF);
    return b + std::string(5, '\0');
}

TEST_F(IndexerStepsTest, RecognitionLimitsAndOrderWithTheRealHelper) {
    constexpr uint64_t kMiB = 1 << 20;
    const auto wide = in_place(file_of("wide.png", png_header(8001, 8000), 64),
                               core::SourceType::Image, "image/png", 1000);
    const auto square = in_place(file_of("square.png", png_header(8000, 8000), 64),
                                 core::SourceType::Image, "image/png", 2000);
    const auto scan = in_place(file_of("scan.pdf", "%PDF-1.4\n", 51 * kMiB),
                               core::SourceType::Document, "application/pdf", 3000);
    const auto huge = in_place(file_of("huge.pdf", "%PDF-1.4\n", 70 * kMiB),
                               core::SourceType::Document, "application/pdf", 4000);
    const auto crashed = in_place(file_of("crashed.png", png_header(10, 10), 64),
                                  core::SourceType::Screenshot, "image/png", 500);
    ASSERT_TRUE(
        core::insert_job(library(), core::job::kOcr, crashed, core::job::kRunning, std::nullopt));
    library().conn().execute_batch("UPDATE jobs SET attempts = 2").value();

    LibrarySteps steps(app, loop_seams, "1.2.5", base::system_clock(), helper_tools());
    // Each call takes one item, earliest capture first; twice interrupted is given up on the
    // way to the next one.
    for (int i = 0; i < 3; ++i) EXPECT_TRUE(steps.recognise_text()) << i;
    EXPECT_EQ(ocr_job(crashed), "failed:2:recognition_crashed");
    EXPECT_EQ(ocr_job(wide), "failed:1:too_many_pixels");
    EXPECT_EQ(ocr_job(square), "failed:1:recognition_failed");  // went to the helper
    EXPECT_EQ(ocr_job(scan), "failed:1:recognition_failed");
    EXPECT_EQ(ocr_job(huge), "none");
    EXPECT_TRUE(steps.recognise_text());
    EXPECT_EQ(ocr_job(huge), "failed:1:asset_unreadable");
    EXPECT_FALSE(steps.recognise_text());
}

TEST_F(IndexerStepsTest, ARecognisedPictureIsFoundByItsWords) {
    const fs::path picture = dir.path() / "report.png";
    const std::string command =
        "convert -size 900x160 xc:white -font /usr/share/fonts/truetype/dejavu/DejaVuSans.ttf "
        "-pointsize 48 -fill black -annotate +40+100 'Quarterly Report 2024' -type TrueColor " +
        picture.string();
    ASSERT_EQ(std::system(command.c_str()), 0);

    // Imported as the import command does it.
    auto read = core::read_document(picture, *extract::document_extractor());
    ASSERT_TRUE(read);
    ASSERT_TRUE(std::holds_alternative<core::ImportedDocument>(*read));
    std::string id;
    {
        auto access = app.state->lock_library().value();
        auto stored =
            core::store_document(**access, std::move(std::get<core::ImportedDocument>(*read)));
        ASSERT_TRUE(stored);
        id = stored->memory_id;
    }

    LibrarySteps steps(app, loop_seams, "1.2.5", base::system_clock(), helper_tools());
    Loop loop(steps, app.last_search, loop_seams);
    for (int i = 0; i < 3 && ocr_job(id) == "none"; ++i) ASSERT_TRUE(loop.pass());
    EXPECT_EQ(ocr_job(id), "completed:1:");

    auto access = app.state->lock_library().value();
    std::chrono::microseconds elapsed{};
    auto hits = core::keyword_search_passes(**access, "quarterly report", false, 10, elapsed);
    ASSERT_TRUE(hits);
    ASSERT_EQ(hits->size(), 1u);
    EXPECT_EQ(hits->front().memory_id, id);
}

class VectorStepsTest : public IndexerStepsTest {
  protected:
    explicit VectorStepsTest(std::string script = "{}") : IndexerStepsTest(true, script) {
        // The server starts on a thread of the runtime; this waits for that start only.
        for (int i = 0;
             i < 1000 && app.search->status().kind != inference::EmbeddingStatus::Kind::Ready; ++i)
            std::this_thread::sleep_for(10ms);
        EXPECT_EQ(app.search->status().kind, inference::EmbeddingStatus::Kind::Ready);
    }

    // A document memory with `count` passages; gives their chunk ids in order.
    std::vector<int64_t> passages(int count) {
        auto& lib = library();
        core::NewMemory memory;
        memory.content_hash = std::string(64, 'b');
        auto id = core::create_memory(lib, memory).value();
        std::vector<int64_t> ids;
        for (int i = 0; i < count; ++i) {
            EXPECT_TRUE(core::insert_chunk(lib, id, "body", i, "passage " + std::to_string(i)));
            ids.push_back(lib.conn().last_insert_rowid());
        }
        return ids;
    }
    int64_t count(std::string_view sql) { return library().conn().query_int64(sql).value(); }
    std::vector<int64_t> embedded_chunks() {
        auto stmt = library().conn().prepare(
            "SELECT chunk_id FROM embeddings WHERE part = 'text' ORDER BY chunk_id");
        std::vector<int64_t> ids;
        while (*stmt->step()) ids.push_back(stmt->column_int64(0));
        return ids;
    }
};

TEST_F(VectorStepsTest, BatchesOfEightLowestIdsYieldingToSearches) {
    const auto ids = passages(12);
    LibrarySteps steps(app, loop_seams, "1.2.5", base::system_clock(), helper_tools());
    EXPECT_TRUE(steps.embed());
    EXPECT_EQ(embedded_chunks(), std::vector<int64_t>(ids.begin(), ids.begin() + 8));

    // A search during the batch: what is not sent yet stays for a later pass.
    on_wall_read = [this](int reads) {
        if (reads == 3) app.last_search.stamp(wall);
    };
    wall_reads = 0;
    EXPECT_TRUE(steps.embed());
    EXPECT_EQ(embedded_chunks().size(), 10u);
    on_wall_read = nullptr;
    wall += 1'500;
    EXPECT_TRUE(steps.embed());
    EXPECT_EQ(embedded_chunks(), ids);
    EXPECT_FALSE(steps.embed());

    // Found by meaning without a restart: the refresh brings the new rows into the copy.
    EXPECT_FALSE(steps.refresh_vectors());
    auto access = app.state->lock_library().value();
    auto copy = core::VectorIndex::lock(**access);
    EXPECT_EQ(copy->rows().size(), 12u);
}

TEST_F(VectorStepsTest, PicturesOnlyWithMeaningOffAndACrashKeepsEarlierResults) {
    passages(3);
    ASSERT_TRUE(core::set_setting(library(), core::feature_key(core::Feature::Meaning), "off"));
    const fs::path picture = dir.path() / "dot.png";
    ASSERT_EQ(std::system(("convert -size 8x8 xc:red " + picture.string()).c_str()), 0);
    auto read = core::read_document(picture, *extract::document_extractor());
    ASSERT_TRUE(read && std::holds_alternative<core::ImportedDocument>(*read));
    ASSERT_TRUE(
        core::store_document(library(), std::move(std::get<core::ImportedDocument>(*read))));

    LibrarySteps steps(app, loop_seams, "1.2.5", base::system_clock(), helper_tools());
    EXPECT_TRUE(steps.embed());
    EXPECT_EQ(count("SELECT count(*) FROM embeddings WHERE part = 'image'"), 1);
    EXPECT_TRUE(embedded_chunks().empty());

    // The server dies after the first passage of a batch: that one is kept, the crash recorded.
    ASSERT_TRUE(core::set_setting(library(), core::feature_key(core::Feature::Meaning), "on"));
    on_wall_read = [this](int reads) {
        if (reads == 2) app.search->status().runtime->server().process().stop();
    };
    wall_reads = 0;
    EXPECT_TRUE(steps.embed());
    EXPECT_EQ(embedded_chunks().size(), 1u);
    EXPECT_EQ(count("SELECT count(*) FROM jobs WHERE kind = 'embed' AND "
                    "last_error = 'helper_crash'"),
              1);
}

// The second passage kills the server, whose socket closes before its death shows: the passage
// is still booked as the crash's cause, not sent again to kill the restarted server.
class PoisonPassageTest : public VectorStepsTest {
  protected:
    PoisonPassageTest() : VectorStepsTest(R"({"close_on": "passage 1", "die_after_ms": 200})") {}
};

TEST_F(PoisonPassageTest, ASocketClosedBeforeTheDeathShowsStillNamesTheItem) {
    const auto ids = passages(3);
    LibrarySteps steps(app, loop_seams, "1.2.5", base::system_clock(), helper_tools());
    EXPECT_TRUE(steps.embed());
    EXPECT_EQ(embedded_chunks(), std::vector<int64_t>{ids[0]});
    EXPECT_EQ(count("SELECT count(*) FROM jobs WHERE kind = 'embed' AND "
                    "last_error = 'helper_crash'"),
              1);
}

// A keychain kept in files, so that a later run opens the library an earlier one made.
class FileKeyStore final : public base::KeyStore {
  public:
    explicit FileKeyStore(fs::path folder) : folder_(std::move(folder)) {}
    std::expected<std::optional<base::SecretBuffer>, base::CredentialError> get(
        std::string_view account) override {
        std::ifstream in(folder_ / account, std::ios::binary);
        if (!in) return std::optional<base::SecretBuffer>{};
        const std::vector<uint8_t> bytes{std::istreambuf_iterator<char>(in), {}};
        return std::optional<base::SecretBuffer>{base::SecretBuffer(bytes)};
    }
    std::expected<void, base::CredentialError> put(std::string_view account,
                                                   std::span<const uint8_t> bytes) override {
        fs::create_directories(folder_);
        std::ofstream(folder_ / account, std::ios::binary)
            .write(reinterpret_cast<const char*>(bytes.data()),
                   static_cast<std::streamsize>(bytes.size()));
        return {};
    }
    std::expected<void, base::CredentialError> remove(std::string_view account) override {
        fs::remove(folder_ / account);
        return {};
    }

  private:
    fs::path folder_;
};

app::SetupOptions options_over(const fs::path& root) {
    auto options = app::testing::test_options(root);
    options.key_store = [root] { return std::make_unique<FileKeyStore>(root / "keys"); };
    return options;
}

// A run of the application over the library at `root`, set up as its start does. With a
// script, the fake embedding server so scripted is started by its search as the real one is;
// without, search by meaning waits for its models.
struct ApplicationRun {
    explicit ApplicationRun(const fs::path& root, std::optional<std::string> script = std::nullopt)
        : temp_base{root / "tmp"} {
        auto options = options_over(root);
        if (script)
            options.search.start = [root, script](const std::optional<fs::path>&) {
                using Kind = inference::EmbeddingStatus::Kind;
                auto server = inference::testing::start_fake_embedding(root / "e.gguf", *script);
                return inference::EmbeddingStatus{server ? Kind::Ready : Kind::Unavailable, server};
            };
        if (app::set_up(app, runtime, std::move(options)) != app::SetupOutcome::Ready) return;
        if (!script) {
            ready = true;
            return;
        }
        // The server starts on a thread of the runtime; this waits for that start only.
        for (int i = 0;
             i < 1000 && app.search->status().kind != inference::EmbeddingStatus::Kind::Ready; ++i)
            std::this_thread::sleep_for(10ms);
        ready = app.search->status().kind == inference::EmbeddingStatus::Kind::Ready;
    }
    bool main_thread = (runtime::mark_main_thread(), true);
    base::testing::ScopedTempBase temp_base;
    runtime::Runtime runtime{runtime::MainThread{}};
    app::AppContext app;
    bool ready = false;  // set up, with the server started when one was asked for
};

// One run of the application over the library at `root`: the embedding server takes a passage
// and never answers, and the application quits meanwhile, as its quit does (the helpers and
// servers first). Ends the process; the status says how far it came.
[[noreturn]] void quit_during_an_embedding(const fs::path& root) {
    ApplicationRun run(root, R"({"hang": true})");
    if (!run.ready) std::_Exit(2);
    app::AppContext& app = run.app;
    {
        auto& library = **app.state->lock_library().value();
        if (library.conn().query_int64("SELECT count(*) FROM chunks").value() == 0) {
            core::NewMemory memory;
            memory.content_hash = std::string(64, 'b');
            const auto id = core::create_memory(library, memory).value();
            if (!core::insert_chunk(library, id, "body", 0, "the lease ends in March"))
                std::_Exit(4);
        }
    }
    int64_t wall = 1'700'000'000'000;
    const Seams seams{.wall_ms =
                          [&wall] {
                              // Read before the passage is sent: the quit begins.
                              spawn::quit_helpers();
                              return wall;
                          },
                      .monotonic = [] { return std::chrono::steady_clock::now(); },
                      .sleep = [](std::chrono::milliseconds) { return true; },
                      .power = [] { return PowerReading{}; },
                      .lower_priority = {}};
    LibrarySteps steps(app, seams, "1.2.5");
    (void)steps.embed();
    std::_Exit(0);
}

// Each quit that meets a passage on its way to the embedding server leaves it as it was: no crash
// is booked against it, and after two such quits it is still to be embedded, not failed.
TEST(QuitWhileEmbedding, BooksNoCrashAndTheItemStaysToBeEmbedded) {
    GTEST_FLAG_SET(death_test_style, "fast");
    base::testing::TempDir root;
    for (int run = 0; run < 2; ++run)
        EXPECT_EXIT(quit_during_an_embedding(root.path()), ::testing::ExitedWithCode(0), "")
            << "run " << run;

    ApplicationRun run(root.path());
    ASSERT_TRUE(run.ready);
    auto& library = **run.app.state->lock_library().value();
    EXPECT_EQ(library.conn().query_int64("SELECT count(*) FROM chunks").value(), 1);
    EXPECT_EQ(library.conn()
                  .query_int64("SELECT count(*) FROM jobs WHERE kind = 'embed' AND "
                               "(last_error = 'helper_crash' OR state = 'failed')")
                  .value(),
              0);
    auto batch = core::next_embedding_batch(library, "k", {}, false);
    ASSERT_TRUE(batch);
    EXPECT_EQ(batch->passages.size(), 1u);
    run.runtime.quit(std::chrono::seconds(10));
}

// The children of this process that run `program`, or a program it became: the extraction
// helper hands its work on to its siblings "fennu-extract-full" and "fennu-extract-ocr".
std::vector<pid_t> children_running(const fs::path& program) {
    std::vector<pid_t> found;
    DIR* proc = ::opendir("/proc");
    if (!proc) return found;
    const pid_t self = ::getpid();
    while (const dirent* entry = ::readdir(proc)) {
        const std::string name = entry->d_name;
        if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::ifstream stat("/proc/" + name + "/stat");
        std::string line;
        std::getline(stat, line);
        // "pid (name) state parent ...", where the name may hold spaces and parentheses.
        const auto name_end = line.rfind(')');
        if (name_end == std::string::npos) continue;
        std::istringstream rest(line.substr(name_end + 1));
        char state = 0;
        pid_t parent = 0;
        if (!(rest >> state >> parent) || parent != self) continue;
        std::error_code ignored;
        const fs::path running = fs::read_symlink("/proc/" + name + "/exe", ignored);
        if (running.parent_path() == program.parent_path() &&
            running.filename().string().starts_with(program.filename().string()))
            found.push_back(std::stoi(name));
    }
    ::closedir(proc);
    return found;
}

// Begins the application's quit once `program` runs as a child of this process. The child is
// stopped first: still at work, however little it had to do, when the quit ends it.
class QuitWhenBusy {
  public:
    explicit QuitWhenBusy(const fs::path& program)
        : watcher_([this, program = fs::canonical(program)](std::stop_token stop) {
              while (!stop.stop_requested()) {
                  const auto children = children_running(program);
                  if (!children.empty()) {
                      for (const pid_t child : children) ::kill(child, SIGSTOP);
                      spawn::quit_helpers();
                      quit_ = true;
                      return;
                  }
                  std::this_thread::sleep_for(1ms);
              }
          }) {}
    // Stops looking; whether the quit came.
    bool ended() {
        watcher_.request_stop();
        if (watcher_.joinable()) watcher_.join();
        return quit_;
    }

  private:
    std::atomic<bool> quit_ = false;
    std::jthread watcher_;
};

// An item of the library and the helper program at work on it when the quit comes.
struct BusyItem {
    std::string name;
    std::string file;  // its original's name
    std::string make;  // the command that makes the original, its path appended
    core::SourceType type;
    std::string mime;
    fs::path program;
    bool (LibrarySteps::*step)();
    // The item the next pick gives, if any.
    std::function<std::optional<std::string>(core::Library&)> pick;
};

// One run of the application over the library at `root` (the first run adds the item): the step
// works on the item, and the application quits while the item's program is at work. Ends the
// process; the status says how far it came.
[[noreturn]] void quit_while_busy(const fs::path& root, const BusyItem& item) {
    ApplicationRun run(root, "{}");
    if (!run.ready) std::_Exit(2);
    app::AppContext& app = run.app;
    {
        auto& library = **app.state->lock_library().value();
        library.set_bookmark_opener(std::make_unique<PathOpener>());
        if (library.conn().query_int64("SELECT count(*) FROM memories").value() == 0 &&
            keep_in_place(library, root / item.file, item.type, item.mime, 1000).empty())
            std::_Exit(4);
    }
    models::testing::install_speech_script(app.downloads->setup, R"({"hang": true})");
    Tools tools;
    tools.extract_helper = [] { return std::optional<fs::path>(FENNU_EXTRACT_PATH); };
    tools.whisper_cli = [] { return std::optional<fs::path>(FAKE_WHISPER_CLI); };
    const Seams seams{.wall_ms = [] { return int64_t{1'700'000'000'000}; },
                      .monotonic = [] { return std::chrono::steady_clock::now(); },
                      .sleep = [](std::chrono::milliseconds) { return true; },
                      .power = [] { return PowerReading{}; },
                      .lower_priority = {}};
    LibrarySteps steps(app, seams, "1.2.5", base::system_clock(), tools);
    QuitWhenBusy quit(item.program);
    (void)(steps.*item.step)();
    std::_Exit(quit.ended() ? 0 : 5);
}

// A quit that ends the extraction helper or the speech program at work on a picture, a
// recording or a video books nothing against it: after two such quits it is still to be done.
TEST(QuitWhileAHelperWorks, BooksNothingAndTheItemStaysToBeDone) {
    GTEST_FLAG_SET(death_test_style, "fast");
    using core::SourceType;
    const auto video = [](std::string_view kind) {
        return [kind](core::Library& library) -> std::optional<std::string> {
            auto picked = core::next_video_for_job(library, kind);
            if (!picked || !*picked) return std::nullopt;
            return (*picked)->memory_id;
        };
    };
    const auto recording = [](core::Library& library) -> std::optional<std::string> {
        auto picked = core::next_recording_to_transcribe(library);
        if (!picked || !*picked) return std::nullopt;
        return (*picked)->memory_id;
    };
    const std::string font = "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf";
    const std::string clip =
        "ffmpeg -nostdin -loglevel error -y -f lavfi -i "
        "color=c=white:size=640x200:rate=2:duration=4 -vf drawtext=fontfile=" +
        font + ":text='Quarterly Report 2024':fontsize=40:x=40:y=80 -pix_fmt yuv420p";
    const std::string talk =
        "ffmpeg -nostdin -loglevel error -y -f lavfi -i sine=frequency=440:duration=2";
    const std::vector<BusyItem> items = {
        {"picture", "original.png",
         "convert -size 900x160 xc:white -font " + font +
             " -pointsize 48 -fill black -annotate +40+100 'Quarterly Report 2024' -type "
             "TrueColor",
         SourceType::Image, "image/png", FENNU_EXTRACT_PATH, &LibrarySteps::recognise_text,
         [](core::Library& library) -> std::optional<std::string> {
             auto picked = core::pick_ocr_item(library, false);
             if (!picked || !*picked) return std::nullopt;
             return (*picked)->memory_id;
         }},
        {"recording being converted", "original.wav", talk, SourceType::Audio, "audio/wav",
         FENNU_EXTRACT_PATH, &LibrarySteps::transcribe, recording},
        {"recording being transcribed", "original.wav", talk, SourceType::Audio, "audio/wav",
         FAKE_WHISPER_CLI, &LibrarySteps::transcribe, recording},
        {"video's text", "original.mp4", clip, SourceType::Video, "video/mp4", FENNU_EXTRACT_PATH,
         &LibrarySteps::read_video_text, video(core::job::kOcr)},
        {"video's scenes", "original.mp4", clip, SourceType::Video, "video/mp4", FENNU_EXTRACT_PATH,
         &LibrarySteps::index_video_scenes, video(core::job::kExtract)},
    };
    for (const auto& item : items) {
        SCOPED_TRACE(item.name);
        base::testing::TempDir root;
        ASSERT_EQ(std::system((item.make + " " + (root.path() / item.file).string()).c_str()), 0);
        for (int run = 0; run < 2; ++run)
            EXPECT_EXIT(quit_while_busy(root.path(), item), ::testing::ExitedWithCode(0), "")
                << "run " << run;

        ApplicationRun run(root.path());
        ASSERT_TRUE(run.ready);
        {
            auto& library = **run.app.state->lock_library().value();
            library.set_bookmark_opener(std::make_unique<PathOpener>());
            // Nothing booked, and no try counted (a running job that holds none is none).
            EXPECT_EQ(library.conn()
                          .query_text("SELECT group_concat(kind || ' ' || state || ' ' || "
                                      "attempts || ' ' || ifnull(last_error, ''), '; ') FROM jobs "
                                      "WHERE state != 'running' OR attempts > 0")
                          .value(),
                      std::nullopt);
            const auto id = library.conn().query_text("SELECT id FROM memories").value();
            ASSERT_TRUE(id);
            EXPECT_EQ(item.pick(library), *id);
        }
        run.runtime.quit(std::chrono::seconds(10));
    }
}

TEST_F(VectorStepsTest, VideoTextAndScenesWithTheRealHelper) {
    const auto clip = captioned_video();
    const auto video = in_place(clip, core::SourceType::Video, "video/mp4", 1000);
    LibrarySteps steps(app, loop_seams, "1.2.5", base::system_clock(), helper_tools());

    EXPECT_TRUE(steps.read_video_text());
    EXPECT_FALSE(steps.read_video_text());
    // The same caption in every frame is kept once, at the time of its first frame.
    EXPECT_EQ(count("SELECT count(*) FROM jobs WHERE kind = 'ocr' AND state = 'completed'"), 1);
    EXPECT_EQ(count("SELECT count(*) FROM chunks WHERE kind = 'ocr' AND text = 'Quarterly Report "
                    "2024' AND start_ms IS NOT NULL"),
              1);
    EXPECT_EQ(count("SELECT count(*) FROM chunks WHERE kind = 'ocr'"), 1);

    EXPECT_TRUE(steps.index_video_scenes());
    EXPECT_FALSE(steps.index_video_scenes());
    const int64_t frames = count(
        "SELECT count(*) FROM embeddings WHERE part = 'frame' AND dim = 256 AND start_ms IS NOT "
        "NULL");
    EXPECT_GT(frames, 0);
    // Run again after a retry: the video's frame vectors are replaced, not added to.
    library()
        .conn()
        .execute_batch("UPDATE jobs SET state = 'cancelled' WHERE kind = 'extract'")
        .value();
    EXPECT_TRUE(steps.index_video_scenes());
    EXPECT_EQ(count("SELECT count(*) FROM embeddings WHERE part = 'frame'"), frames);
    EXPECT_EQ(count("SELECT count(*) FROM jobs WHERE kind = 'extract' AND state = 'completed' AND "
                    "memory_id = '" +
                    video + "'"),
              1);
}

// A library that takes no writes (read-only, or a full disk): each step does its work, cannot
// keep it, and reports no work, so the loop sleeps before the same item comes up again.
TEST_F(VectorStepsTest, AStoreThatFailsReportsNoWork) {
    models::testing::install_speech_script(app.downloads->setup,
                                           R"({"segments": [[0, 900, "quarterly"]]})");
    const auto clip = media("talk.mp4",
                            "-f lavfi -i testsrc=size=64x64:rate=5:duration=1 -f lavfi -i "
                            "sine=frequency=440:duration=1 -pix_fmt yuv420p");
    in_place(clip, core::SourceType::Video, "video/mp4", 1000);
    Tools tools = helper_tools();
    tools.whisper_cli = [] { return std::optional<fs::path>(FAKE_WHISPER_CLI); };
    LibrarySteps steps(app, loop_seams, "1.2.5", base::system_clock(), tools);
    ASSERT_TRUE(steps.speech_ready());
    const std::vector<std::pair<std::string, std::function<bool()>>> cases = {
        {"speech", [&] { return steps.transcribe(); }},
        {"video text", [&] { return steps.read_video_text(); }},
        {"video scenes", [&] { return steps.index_video_scenes(); }},
    };
    library().conn().execute_batch("PRAGMA query_only = 1").value();
    for (const auto& [name, run] : cases) EXPECT_FALSE(run()) << name;
    EXPECT_EQ(count("SELECT count(*) FROM jobs"), 0);
    library().conn().execute_batch("PRAGMA query_only = 0").value();
    for (const auto& [name, run] : cases) EXPECT_TRUE(run()) << name;
    EXPECT_EQ(count("SELECT count(*) FROM jobs"), 3);
}

class SpeechStepsTest : public IndexerStepsTest {
  protected:
    // The fake speech program's script, installed as the verified speech model.
    void speech_script(const std::string& script) {
        models::testing::install_speech_script(app.downloads->setup, script);
    }
    // A voice note whose encrypted copy holds the file's bytes.
    std::string stored_note(const fs::path& file, int64_t captured_at) {
        std::ifstream in(file, std::ios::binary);
        const std::string bytes{std::istreambuf_iterator<char>(in), {}};
        auto& lib = library();
        core::NewMemory memory;
        memory.content_hash = std::string(64, 'c');
        memory.source_type = core::SourceType::VoiceNote;
        memory.byte_size = static_cast<int64_t>(bytes.size());
        auto id = core::create_memory(lib, memory).value();
        auto stored = core::store_asset(
            lib, id, core::AssetRole::Original,
            std::span(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
        EXPECT_TRUE(stored);
        stored->keep();
        auto stmt = lib.conn().prepare("UPDATE memories SET captured_at = ?2 WHERE id = ?1");
        stmt->bind(1, id).bind(2, captured_at);
        EXPECT_TRUE(stmt->run());
        return id;
    }
    std::string job(const std::string& id) {
        auto stmt = library().conn().prepare(
            "SELECT state || ':' || ifnull(last_error, '') FROM jobs WHERE memory_id = ?1 AND "
            "kind = 'transcribe'");
        stmt->bind(1, id);
        return *stmt->step() ? stmt->column_text(0) : "none";
    }
    int64_t stored_copy(const std::string& id) {
        return library()
            .conn()
            .query_int64("SELECT stored_copy FROM memories WHERE id = '" + id + "'")
            .value();
    }

    Tools tools = [] {
        Tools t = helper_tools();
        t.whisper_cli = [] { return std::optional<fs::path>(FAKE_WHISPER_CLI); };
        return t;
    }();
    const std::string sine = "-f lavfi -i sine=frequency=440:duration=1";
};

TEST_F(SpeechStepsTest, OlderRecordingsFirstAndTheTranscriptIsFoundAtItsMoment) {
    speech_script(R"({"segments": [[0, 900, "quarterly"], [1000, 1500, "numbers"]]})");
    ASSERT_TRUE(core::set_setting(library(), core::kDeleteAudioKey, "1"));
    const auto wav = media("note.wav", sine);
    const auto clip = media("clip.mp4", "-f lavfi -i testsrc=size=64x64:rate=5:duration=1 " + sine +
                                            " -pix_fmt yuv420p");
    const auto note = stored_note(wav, 3000);
    const auto video = in_place(clip, core::SourceType::Video, "video/mp4", 2000);
    const auto big = in_place(wav, core::SourceType::VoiceNote, "audio/wav", 1000);
    library()
        .conn()
        .execute_batch("UPDATE memories SET byte_size = 3221225472 WHERE id = '" + big + "'")
        .value();

    LibrarySteps steps(app, loop_seams, "1.2.5", base::system_clock(), tools);
    ASSERT_TRUE(steps.speech_ready());
    EXPECT_TRUE(steps.transcribe());
    EXPECT_EQ(job(big), "failed:too_large");
    EXPECT_EQ(job(video), "none");
    EXPECT_TRUE(steps.transcribe());
    EXPECT_EQ(job(video), "completed:");
    EXPECT_EQ(job(note), "none");
    EXPECT_TRUE(steps.transcribe());
    EXPECT_EQ(job(note), "completed:");
    EXPECT_FALSE(steps.transcribe());
    // The voice note's recording goes once its words are kept.
    EXPECT_EQ(stored_copy(note), 0);

    auto access = app.state->lock_library().value();
    std::chrono::microseconds elapsed{};
    auto hits = core::keyword_search_passes(**access, "numbers", false, 10, elapsed);
    ASSERT_TRUE(hits);
    ASSERT_EQ(hits->size(), 2u);
    for (const auto& hit : *hits) EXPECT_EQ(hit.transcript_moment_ms, 1000) << hit.memory_id;
}

TEST_F(SpeechStepsTest, NothingSaidKeepsTheRecordingAndNoModelLeavesItACandidate) {
    const auto note = stored_note(media("note.wav", sine), 1000);
    ASSERT_TRUE(core::set_setting(library(), core::kDeleteAudioKey, "1"));
    LibrarySteps steps(app, loop_seams, "1.2.5", base::system_clock(), tools);

    // No verified model: no job is written and the recording stays a candidate.
    EXPECT_FALSE(steps.transcribe());
    EXPECT_EQ(job(note), "none");

    speech_script("{}");
    EXPECT_TRUE(steps.transcribe());
    EXPECT_EQ(job(note), "completed:");
    EXPECT_EQ(stored_copy(note), 1);
}

// A job refused for want of room for its work copies is no try: while the disk stays full no job
// is booked, the speech program never runs and the recording is kept; the video's text waits
// the same way. Each runs once there is room for what it needs, and is then booked once.
TEST_F(SpeechStepsTest, AJobRefusedForWantOfRoomWaitsAndRunsOnceRoomReturns) {
    base::testing::SmallDisk disk(dir.path() / "cache", "24m");
    if (!disk.mounted()) GTEST_SKIP() << "mounting a tmpfs needs root";
    base::testing::ScopedVariable cache("XDG_CACHE_HOME", dir.path() / "cache");
    speech_script(R"({"segments": [[0, 900, "quarterly"]]})");
    ASSERT_TRUE(core::set_setting(library(), core::kDeleteAudioKey, "1"));
    const auto note = stored_note(media("note.wav", sine), 1000);
    const auto clip = captioned_video();
    const auto video = in_place(clip, core::SourceType::Video, "video/mp4", 2000);
    const fs::path ran = fs::path(app.downloads->setup.models_dir.value()) / "ggml-base.bin.argv";
    LibrarySteps steps(app, loop_seams, "1.2.5", base::system_clock(), tools);
    ASSERT_TRUE(steps.speech_ready());
    const auto jobs = [&](const std::string& id, std::string_view kind) {
        return library()
            .conn()
            .query_text(
                "SELECT group_concat(state || ':' || attempts || ':' || "
                "ifnull(last_error, ''), '; ') FROM jobs WHERE memory_id = '" +
                id + "' AND kind = '" + std::string(kind) + "'")
            .value()
            .value_or("none");
    };

    // A full disk: nothing can be copied.
    ASSERT_TRUE(disk.fill());
    for (int pass = 0; pass < 3; ++pass) {
        SCOPED_TRACE(pass);
        EXPECT_FALSE(steps.transcribe());
        EXPECT_FALSE(steps.read_video_text());
    }
    EXPECT_EQ(library().conn().query_int64("SELECT count(*) FROM jobs").value(), 0);
    EXPECT_EQ(stored_copy(note), 1);

    // Room for the video's copy, not for the recording's work: the text is read, the recording
    // still waits.
    disk.empty();
    ASSERT_TRUE(disk.leave_free(12 << 20));
    EXPECT_FALSE(steps.transcribe());
    EXPECT_TRUE(steps.read_video_text());
    EXPECT_EQ(jobs(video, core::job::kOcr), "completed:1:");
    EXPECT_EQ(jobs(note, core::job::kTranscribe), "none");
    EXPECT_FALSE(fs::exists(ran)) << "the speech program ran";

    disk.empty();
    EXPECT_TRUE(steps.transcribe());
    EXPECT_EQ(jobs(note, core::job::kTranscribe), "completed:1:");
    EXPECT_EQ(stored_copy(note), 0);  // deleted once its words were kept, as the setting asks
}

// A wait for room belongs to its item. While the work disk cannot hold an older, large recording's
// work, or an older video's, the newer ones are taken; the storage status counts the items that
// wait. Once they are forgotten, their waits end.
TEST_F(SpeechStepsTest, AnItemTheWorkDiskCannotHoldWaitsAloneAndItsWaitEndsWithIt) {
    base::testing::SmallDisk disk(dir.path() / "cache", "24m");
    if (!disk.mounted()) GTEST_SKIP() << "mounting a tmpfs needs root";
    base::testing::ScopedVariable cache("XDG_CACHE_HOME", dir.path() / "cache");
    speech_script(R"({"segments": [[0, 900, "quarterly"]]})");
    const auto wav = media("note.wav", sine);
    const auto clip = captioned_video();
    // As large as 1 GiB to the indexer: their work could not fit on the work disk.
    const auto large = [&](const fs::path& path, core::SourceType type, std::string mime,
                           int64_t captured_at) {
        const auto id = in_place(path, type, std::move(mime), captured_at);
        library()
            .conn()
            .execute_batch("UPDATE memories SET byte_size = 1073741824 WHERE id = '" + id + "'")
            .value();
        return id;
    };
    const auto big_recording = large(wav, core::SourceType::Audio, "audio/wav", 1000);
    const auto big_video = large(clip, core::SourceType::Video, "video/mp4", 2000);
    const auto note = stored_note(wav, 3000);
    const auto video = in_place(clip, core::SourceType::Video, "video/mp4", 4000);
    LibrarySteps steps(app, loop_seams, "1.2.5", base::system_clock(), tools);
    ASSERT_TRUE(steps.speech_ready());
    const auto jobs = [&](const std::string& id, std::string_view kind) {
        return library()
            .conn()
            .query_text("SELECT group_concat(state, '; ') FROM jobs WHERE memory_id = '" + id +
                        "' AND kind = '" + std::string(kind) + "'")
            .value()
            .value_or("none");
    };
    const auto waiting = [&] {
        return library::library_info(*app.state, base::system_clock(), app.room_waits.items())
            .value("waitingForRoom", -1);
    };

    EXPECT_TRUE(steps.transcribe());
    EXPECT_EQ(jobs(note, core::job::kTranscribe), "completed");
    EXPECT_TRUE(steps.transcribe());
    EXPECT_NE(jobs(video, core::job::kTranscribe), "none");
    EXPECT_FALSE(steps.transcribe());
    for (int pass = 0; pass < 3 && jobs(video, core::job::kOcr) == "none"; ++pass)
        (void)steps.read_video_text();
    EXPECT_EQ(jobs(video, core::job::kOcr), "completed");
    for (const auto& id : {big_recording, big_video}) {
        EXPECT_EQ(jobs(id, core::job::kTranscribe), "none") << "no try booked";
        EXPECT_EQ(jobs(id, core::job::kOcr), "none") << "no try booked";
    }
    EXPECT_EQ(waiting(), 2);

    // Forgotten, they wait for nothing: the status says so at once, and the steps let them go.
    for (const auto& id : {big_recording, big_video})
        ASSERT_TRUE(core::erase_memory(library(), id));
    EXPECT_EQ(waiting(), 0);
    EXPECT_FALSE(steps.transcribe());
    EXPECT_FALSE(steps.read_video_text());
    EXPECT_EQ(app.room_waits.items(), std::vector<std::string>{});

    // A new recording is taken as the first was.
    const auto later = stored_note(wav, 5000);
    EXPECT_TRUE(steps.transcribe());
    EXPECT_EQ(jobs(later, core::job::kTranscribe), "completed");
}

// The storage status counts the items that wait for room. One whose disk has room again waits no
// more, though its step has not run since to end the wait: speech turned off, the battery saver's
// pause, or the minute an idle indexer lets pass.
TEST(RoomWaitsTest, AnItemWhoseDiskHasRoomAgainIsNotCountedAsWaiting) {
    base::testing::TempDir dir;
    base::testing::SmallDisk disk(dir.path() / "work", "24m");
    if (!disk.mounted()) GTEST_SKIP() << "mounting a tmpfs needs root";
    ASSERT_TRUE(disk.leave_free(1 << 20));
    RoomWaits waits;
    waits.wait(core::job::kTranscribe, "recording", dir.path() / "work", 8 << 20);
    waits.wait(core::job::kOcr, "video", dir.path() / "work", 8 << 20);
    waits.wait(core::job::kExtract, "video", dir.path() / "work", 8 << 20);
    waits.wait(core::job::kTranscribe, "huge", dir.path() / "work", uint64_t{1} << 40);
    EXPECT_EQ(waits.items(), (std::vector<std::string>{"huge", "recording", "video"}));

    disk.empty();
    EXPECT_EQ(waits.items(), std::vector<std::string>{"huge"});
    // The steps still end the waits when they run, and pass over what still waits.
    EXPECT_EQ(waits.waiting(core::job::kTranscribe), std::vector<std::string>{"huge"});
    EXPECT_EQ(waits.waiting(core::job::kOcr), std::vector<std::string>{});
    EXPECT_EQ(waits.items(), std::vector<std::string>{"huge"});
}

}  // namespace
}  // namespace fennu::desktop::indexing
