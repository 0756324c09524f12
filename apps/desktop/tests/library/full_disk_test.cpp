// The application on a library opened on the room kept for forgetting: every way of adding
// content refuses with the disk-full text or waits, forgetting works, the library opens again,
// and room freed from outside is noticed.
#include <gtest/gtest.h>

#include <sys/mount.h>
#include <sys/stat.h>

#include <cmath>
#include <map>
#include <thread>

#include "app/disk_room.hpp"
#include "capture/capture.hpp"
#include "fennu/base/log.hpp"
#include "fennu/base/testing/environment.hpp"
#include "fennu/base/testing/small_disk.hpp"
#include "fennu/core/screenshot_import.hpp"
#include "fennu/core/settings.hpp"
#include "fennu/core/space_reserve.hpp"
#include "fennu/core/watched_folders.hpp"
#include "fennu/extract/helper.hpp"
#include "fennu/extract/jobs.hpp"
#include "import/commands.hpp"
#include "import/import_fixture.hpp"
#include "import/watcher.hpp"
#include "indexing/scheduling.hpp"
#include "indexing/steps.hpp"
#include "library/disk_room.hpp"
#include "library/lifecycle_fixture.hpp"
#include "manifest_fixture.hpp"
#include "test_server.hpp"
#include "voice/commands.hpp"
#include "voice/start.hpp"
#include "voice/voice_fixture.hpp"

namespace fennu::desktop::library {
namespace {

namespace fs = std::filesystem;
using base::testing::SmallDisk;
using import::testing::wav_of;
using testing::confirm_texts;
using testing::json;

// A screenshot the indexer picks for text recognition: a header too large to read, so the pick
// books its outcome without the helper's work.
std::vector<uint8_t> huge_png() {
    std::string b = "\x89PNG\r\n\x1a\n";
    b += std::string("\0\0\0\x0dIHDR", 8);
    for (uint32_t v : {9000u, 9000u})
        for (int i = 3; i >= 0; --i) b += static_cast<char>((v >> (8 * i)) & 0xFF);
    b += std::string(5, '\0');
    return {b.begin(), b.end()};
}

// A library of notes and a screenshot on a small disk, closed, then the disk filled by another
// program: made before the application opens it.
struct FilledDisk {
    base::testing::TempDir disk_dir;
    SmallDisk disk{disk_dir / "disk", "40m"};
    base::MemoryKeyStore disk_keys;
    fs::path library_folder = disk_dir / "disk" / "library";
    std::string screenshot;

    FilledDisk() {
        if (!disk.mounted()) return;
        auto opened = core::open_library(library_folder, disk_keys);
        EXPECT_TRUE(opened);
        for (int i = 0; i < 20; ++i) {
            core::ImportedDocument doc;
            doc.bytes.append("a note about otters " + std::to_string(i));
            doc.body = doc.bytes.clone();
            doc.mime_type = "text/plain";
            EXPECT_TRUE(core::store_document(*opened, std::move(doc)));
        }
        auto shot = core::store_screenshot(*opened, huge_png(), "Shot", "App");
        EXPECT_TRUE(shot);
        screenshot = shot->memory_id;
        opened = std::unexpected(core::LibraryError::Kind::KeyMissing);  // closed
        EXPECT_TRUE(disk.fill());
    }
};

// Passes everything to the indexer's real steps; text recognition is said to be there, the
// helper being the one built here.
struct RecognisingSteps final : indexing::Steps {
    explicit RecognisingSteps(indexing::Steps& real) : real(real) {}
    void retry() override { real.retry(); }
    bool room_to_write() override { return real.room_to_write(); }
    bool backfill() override { return real.backfill(); }
    bool refresh_vectors() override { return real.refresh_vectors(); }
    std::optional<indexing::Conditions> snapshot(const indexing::PowerReading& power) override {
        return real.snapshot(power);
    }
    core::FeatureSwitches feature_switches() override { return real.feature_switches(); }
    bool battery_saver_enabled() override { return real.battery_saver_enabled(); }
    bool text_recognition_available() override { return true; }
    bool helper_present() override { return real.helper_present(); }
    bool speech_ready() override { return false; }
    bool recognise_text() override { return real.recognise_text(); }
    bool transcribe() override { return real.transcribe(); }
    bool embed() override { return real.embed(); }
    bool read_video_text() override { return real.read_video_text(); }
    bool index_video_scenes() override { return real.index_video_scenes(); }
    indexing::Steps& real;
};

// Gives a frame for any capture: what a refused capture never asks for.
struct OneFrame final : platform::ScreenCapturer {
    int frames = 0;
    bool has_access() override { return true; }
    bool request_access() override { return true; }
    std::expected<platform::CaptureFrame, platform::PlatformError> capture_display(
        std::span<const platform::ExcludedLauncher>) override {
        ++frames;
        platform::CaptureFrame frame;
        frame.png = huge_png();
        return frame;
    }
    std::expected<std::vector<uint8_t>, platform::PlatformError> capture_window(
        uint32_t, std::span<const platform::ExcludedLauncher>) override {
        return std::unexpected(platform::PlatformError::Kind::Unsupported);
    }
    std::expected<std::vector<uint8_t>, platform::PlatformError> crop(std::span<const uint8_t>,
                                                                      uint32_t, uint32_t, uint32_t,
                                                                      uint32_t) override {
        return std::unexpected(platform::PlatformError::Kind::Unsupported);
    }
};

class FullDiskTest : public ::testing::Test, public FilledDisk, public testing::LifecycleFixture {
  protected:
    FullDiskTest()
        : LifecycleFixture({}, [this](app::SetupOptions& options) {
              options.paths.data_dir = library_folder;
              options.key_store = [this] {
                  return std::make_unique<testing::SharedKeyStore>(disk_keys);
              };
          }) {
        seams.files = files;
        seams.pickers = pickers;
        seams.document_extractor = [] { return std::make_unique<testing::PlainTextOnly>(); };
        seams.monotonic_ms = [] { return int64_t{0}; };
        seams.sleep = [](std::stop_token, std::chrono::milliseconds) { return true; };
    }

    void SetUp() override {
        if (!disk.mounted()) GTEST_SKIP() << "mounting a tmpfs needs root";
    }

    fs::path outside(const std::string& name, const std::string& text) {
        const fs::path path = dir / "outside" / name;
        fs::create_directories(path.parent_path());
        std::ofstream(path) << text;
        return path;
    }
    int64_t count(std::string_view table) {
        return query_int("SELECT count(*) FROM " + std::string(table));
    }
    bool disk_full() { return run("app_status")["diskFull"] == true; }
    std::optional<uint64_t> free_bytes() { return core::free_disk_bytes(library_folder); }
    bool reserve_kept() {
        auto access = app.state->lock_library();
        return core::space_reserve_kept(***access);
    }
    // Watched with its files copied into the library.
    void watch_outside_with_copies() {
        auto access = app.state->lock_library();
        const std::string folder = (dir / "outside").string();
        const std::vector<uint8_t> bookmark(folder.begin(), folder.end());
        auto id = core::insert_watched_folder(***access, bookmark, "out");
        ASSERT_TRUE(id);
        ASSERT_TRUE(core::set_watched_folder_keep_copy(***access, *id, true));
    }

    // A watched folder over `folder`; its id.
    std::string watch(const fs::path& folder, bool keep_copy) {
        auto access = app.state->lock_library();
        const std::string path = folder.string();
        const std::vector<uint8_t> bookmark(path.begin(), path.end());
        auto id = core::insert_watched_folder(***access, bookmark, "folder");
        EXPECT_TRUE(id);
        if (keep_copy) {
            EXPECT_TRUE(core::set_watched_folder_keep_copy(***access, *id, true));
        }
        return id.value_or("");
    }
    // The memory recorded for a watched file: "" for none, "no row" when it has no row.
    std::string memory_of(const std::string& relative) {
        auto access = app.state->lock_library();
        auto stmt = (***access).conn().prepare(
            "SELECT ifnull(memory_id, '') FROM watched_files WHERE path = ?1");
        stmt->bind(1, relative);
        return stmt->step().value() ? stmt->column_text(0) : "no row";
    }

    indexing::Seams loop_seams() {
        return {.wall_ms = [] { return int64_t{1'700'000'000'000}; },
                .monotonic = [this] { return mono; },
                .sleep =
                    [this](std::chrono::milliseconds d) {
                        mono += d;
                        return true;
                    },
                .power = [] { return indexing::PowerReading{}; },
                .lower_priority = {}};
    }

    std::shared_ptr<import::testing::PathFileAccess> files =
        std::make_shared<import::testing::PathFileAccess>();
    std::shared_ptr<import::testing::ScriptedPickers> pickers =
        std::make_shared<import::testing::ScriptedPickers>();
    import::ImportSeams seams;
    indexing::Monotonic mono{std::chrono::hours(1000)};
};

TEST_F(FullDiskTest, NothingIsAddedForgetWorksAndTheLibraryOpensAgain) {
    ASSERT_TRUE(app.state->lock_library().value()->has_value()) << "opened on the reserve";
    EXPECT_TRUE(disk_full());
    const int64_t memories = count("memories");
    const int64_t passages = count("chunks");

    // Add Files: refused before anything is picked.
    pickers->files = {{outside("a.txt", "alpha words").string()}};
    const json imported = import::import_files(*app.state, seams);
    EXPECT_EQ(imported["diskFull"], true) << imported.dump();
    EXPECT_EQ(imported["created"], 0);

    // A watched folder waits: nothing imported, nothing booked against its files.
    {
        auto access = app.state->lock_library();
        const std::string folder = (dir / "outside").string();
        const std::vector<uint8_t> bookmark(folder.begin(), folder.end());
        ASSERT_TRUE(core::insert_watched_folder(***access, bookmark, "out"));
    }
    for (int i = 0; i < 5; ++i) import::watcher_pass(*app.state, seams);
    EXPECT_EQ(count("watched_files"), 0);

    // A capture and a voice note are told why.
    std::vector<std::string> notices;
    auto capturer = std::make_shared<OneFrame>();
    capture::Capture capture(*app.state, *app.privacy);
    app::testing::RecordedWindows capture_windows;
    capture::CaptureSeams capture_seams;
    capture_seams.capturer = capturer;
    capture_seams.post_main = [](std::move_only_function<void()> work) {
        work();
        return true;
    };
    capture_seams.start_thread = [](std::string, std::move_only_function<void()> body) { body(); };
    capture_seams.notice = [&](std::string_view key) { notices.emplace_back(key); };
    capture_seams.excluded_apps = [] { return std::vector<platform::ExcludedLauncher>{}; };
    capture.attach(capture_windows, std::move(capture_seams));
    capture.begin_capture(capture::CaptureMode::region);
    EXPECT_EQ(capturer->frames, 0);
    voice::Voice voice{nullptr, {}};
    voice.seams.room_for_notes = [this] { return app::room_for_new_content(*app.state); };
    voice.seams.show_notice = [&](std::string_view key) { notices.emplace_back(key); };
    EXPECT_EQ(voice::start_voice_note(voice, *app.state)["state"], "disk_full");
    voice::begin_voice_note(voice, *app.state);
    EXPECT_EQ(notices, (std::vector<std::string>{"library.diskFull", "library.diskFull"}));

    // The indexer pauses: its item is neither picked nor booked as failed.
    indexing::Tools tools;
    tools.extract_helper = [] { return std::optional<fs::path>(FENNU_EXTRACT_PATH); };
    const indexing::Seams indexer_seams = loop_seams();
    indexing::LibrarySteps real(app, indexer_seams, "1.0.0", base::system_clock(), tools);
    RecognisingSteps steps(real);
    indexing::Loop loop(steps, app.last_search, indexer_seams);
    for (int i = 0; i < 5; ++i) EXPECT_TRUE(loop.pass());
    EXPECT_EQ(count("jobs"), 0);

    EXPECT_EQ(count("memories"), memories);
    EXPECT_EQ(count("chunks"), passages);

    // Forgetting still works, and the library opens again after all that was tried.
    EXPECT_EQ(run("forget_memory", {{"id", screenshot}, {"confirm", confirm_texts()}})["state"],
              "deleted");
    EXPECT_EQ(count("memories"), memories - 1);
    close_library();
    auto reopened = core::open_library(library_folder, disk_keys);
    ASSERT_TRUE(reopened) << reopened.error().debug();
    EXPECT_EQ(reopened->conn().query_int64("SELECT count(*) FROM memories").value_or(-1),
              memories - 1);
}

// Room freed by another program is noticed by the periodic look: the reserve is made again, the
// page reads the status, paused work goes on and adding works again.
TEST_F(FullDiskTest, RoomFreedFromOutsideIsNoticedAndAddingGoesOn) {
    EXPECT_TRUE(disk_full());
    const int64_t memories = count("memories");
    std::vector<std::chrono::milliseconds> waits;
    int changed = 0;
    int room_back = 0;
    int looked = 0;
    DiskRoomSeams room_seams{.sleep =
                                 [&](std::chrono::milliseconds d) {
                                     waits.push_back(d);
                                     if (waits.size() == 2) disk.empty();
                                     return waits.size() < 4;
                                 },
                             .changed = [&] { ++changed; },
                             .room_back = [&] { ++room_back; },
                             .looked = [&] { ++looked; }};
    watch_disk_room(*app.state, room_seams);
    EXPECT_EQ(waits, std::vector<std::chrono::milliseconds>(4, kDiskRoomEvery));
    EXPECT_LE(kDiskRoomEvery, std::chrono::seconds(60));
    EXPECT_EQ(looked, 2) << "the looks that found room";
    EXPECT_EQ(changed, 1);
    EXPECT_EQ(room_back, 1);
    {
        auto access = app.state->lock_library();
        EXPECT_TRUE(core::space_reserve_kept(***access));
    }
    EXPECT_FALSE(disk_full());

    pickers->files = {{outside("a.txt", "alpha words").string()}};
    const json imported = import::import_files(*app.state, seams);
    EXPECT_EQ(imported["created"], 1) << imported.dump();
    EXPECT_FALSE(imported.contains("diskFull"));
    EXPECT_EQ(count("memories"), memories + 1);
}

constexpr uint64_t kMiB = 1024 * 1024;

// Words of about `bytes` bytes.
std::string words_of(std::size_t bytes) {
    std::string words;
    for (int i = 0; words.size() < bytes; ++i) words += "otter" + std::to_string(i) + " ";
    return words;
}

// Room that came back to the last few megabytes is no room: a file it cannot hold is refused
// for a full disk, never booked as failed however often the watcher meets it, and an import of
// it counts it as needing more room, without calling the file unreadable nor the disk full
// while a smaller file picked with it is still taken. Once there is room, the large one is taken.
TEST_F(FullDiskTest, AFileTheDiskHasNoRoomForWaitsAndTheImportSaysTheDiskIsFull) {
    disk.empty();
    ASSERT_TRUE(
        disk.leave_free(core::kSpaceReserveBytes + core::kNewContentHeadroomBytes + 1024 * 1024));
    EXPECT_FALSE(disk_full()) << "room for a small file";
    const int64_t memories = count("memories");
    const fs::path large = outside("large.txt", words_of(3 * 1024 * 1024));
    const fs::path small = dir / "picked" / "small.txt";
    fs::create_directories(small.parent_path());
    std::ofstream(small) << "a note about herons";

    pickers->files = {{large.string(), small.string()}};
    const json imported = import::import_files(*app.state, seams);
    EXPECT_EQ(imported["failed"], 0) << imported.dump();
    EXPECT_EQ(imported["created"], 1) << imported.dump();
    EXPECT_EQ(imported["noRoom"], 1) << imported.dump();
    EXPECT_FALSE(imported.contains("diskFull")) << imported.dump();
    EXPECT_EQ(count("memories"), memories + 1);

    watch_outside_with_copies();
    for (int i = 0; i < 5; ++i) import::watcher_pass(*app.state, seams);
    EXPECT_EQ(count("watched_files"), 0);
    EXPECT_EQ(count("memories"), memories + 1);

    disk.empty();
    import::watcher_pass(*app.state, seams);
    EXPECT_EQ(count("watched_files WHERE memory_id IS NOT NULL"), 1);
    EXPECT_EQ(count("memories"), memories + 2);
}

// A folder that keeps copies, on a disk with room for new content but not for one large file of
// it: the large file waits, said once in the log and not read again while the room is as it
// was; the folder's other files are taken and the one deleted from it is let go. Once the room
// has grown, the large file is taken.
TEST_F(FullDiskTest, AFileTooLargeForTheRoomLeftWaitsWhileTheFolderGoesOn) {
    disk.empty();
    watch_outside_with_copies();
    const fs::path gone = outside("gone.txt", "a note about badgers");
    import::watcher_pass(*app.state, seams);
    ASSERT_EQ(count("watched_files WHERE memory_id IS NOT NULL"), 1);
    fs::remove(gone);
    outside("large.txt", words_of(9 * 1024 * 1024 + 512 * 1024));
    for (int i = 0; i < 6; ++i)
        outside("small" + std::to_string(i) + ".txt", "a note about herons " + std::to_string(i));
    ASSERT_TRUE(disk.leave_free(core::kNewContentHeadroomBytes + 6 * 1024 * 1024));
    ASSERT_FALSE(disk_full()) << "room for new content";
    const int64_t memories = count("memories");

    std::map<std::string, int> opened;
    seams.before_open = [&](const std::string& relative) { ++opened[relative]; };
    auto log = std::make_shared<base::log::MemorySink>();
    {
        base::log::SinkScope scope(log);
        for (int i = 0; i < 3; ++i) import::watcher_pass(*app.state, seams);
    }
    EXPECT_EQ(count("watched_files WHERE memory_id IS NOT NULL"), 6) << "the small files";
    EXPECT_EQ(count("watched_files WHERE path = 'gone.txt'"), 0) << "the deleted file let go";
    EXPECT_EQ(count("watched_files WHERE path = 'large.txt'"), 0) << "nothing booked";
    EXPECT_EQ(count("memories"), memories + 6);
    EXPECT_EQ(opened["large.txt"], 1) << "read again while the room was as it was";
    std::vector<std::string> waits;
    for (const auto& line : log->lines())
        if (line.message.find("room") != std::string::npos) waits.push_back(line.message);
    EXPECT_EQ(waits, std::vector<std::string>{"watched file waits for room on the disk"});

    // The look at the disk asks for the pass that takes it once, and only once, the room grew.
    import::Watcher watcher(seams);
    const auto asked = [&] {
        import::rescan_when_room_grew(*app.state, watcher);
        return watcher.wait({}, std::chrono::milliseconds(0)) == import::Watcher::Wake::Token;
    };
    EXPECT_FALSE(asked());
    disk.empty();
    EXPECT_TRUE(asked());
    import::watcher_pass(*app.state, seams);
    EXPECT_EQ(opened["large.txt"], 2);
    EXPECT_EQ(count("watched_files WHERE path = 'large.txt' AND memory_id IS NOT NULL"), 1);
    EXPECT_EQ(count("memories"), memories + 7);
    EXPECT_FALSE(asked());
}

// A model download on the library's disk: refused with the disk-full reason before a byte is
// written while the room kept for forgetting is missing, and stopped before it takes that room
// when the disk fills under it; forgetting works afterwards.
TEST_F(FullDiskTest, AModelDownloadTakesNoRoomKeptForForgetting) {
    const std::string blob(30 * kMiB, 'm');
    const std::string sha =
        base::sha256_hex({reinterpret_cast<const uint8_t*>(blob.data()), blob.size()});
    models::testing::TestServer server(
        [&](const models::testing::Request& r) { return models::testing::serve_range(blob, r); });
    app.downloads->setup.manifest_text =
        models::testing::manifest_with(
            nlohmann::ordered_json::array({models::testing::model_entry(
                "text", "embedding.text", "text.gguf", blob.size(), sha)}))
            .dump();
    app.downloads->setup.mirror_base = server.url("/mirror");
    app.downloads->start_job = [](std::function<void()> job) { job(); };
    const fs::path part = *app.state->models_folder() / "text.gguf.part";
    const auto download = [&] {
        models::download_models(app.downloads, "search");
        return models::model_status(*app.downloads, "search");
    };

    auto status = download();
    EXPECT_EQ(status["state"], "failed") << status.dump();
    EXPECT_EQ(status["reason"], "diskFull") << status.dump();
    EXPECT_FALSE(fs::exists(part));
    EXPECT_TRUE(server.requests().empty());

    // Room for the reserve and two parts, not for the whole file with the headroom: the size is
    // known, so no part is begun, rather than two written into room the disk cannot spare.
    disk.empty();
    ASSERT_TRUE(disk.leave_free(core::kSpaceReserveBytes + 2 * models::kDownloadPartBytes +
                                core::kNewContentHeadroomBytes - kMiB));
    status = download();
    EXPECT_EQ(status["state"], "failed") << status.dump();
    EXPECT_EQ(status["reason"], "diskFull") << status.dump();
    EXPECT_FALSE(fs::exists(part));
    EXPECT_TRUE(server.requests().empty());
    EXPECT_TRUE(reserve_kept());
    EXPECT_GE(free_bytes().value_or(0), core::kNewContentHeadroomBytes / 2);

    EXPECT_EQ(run("forget_memory", {{"id", screenshot}, {"confirm", confirm_texts()}})["state"],
              "deleted");
}

// The voice note asks for room as set up for the application, not only as a test wires it.
TEST_F(FullDiskTest, TheVoiceNoteAsSetUpAsksForRoom) {
    auto recorder = std::make_shared<voice::testing::FakeRecorder>();
    voice::start_voice(app, runtime, windows, {recorder, {}});
    ASSERT_TRUE(app.voice);
    EXPECT_EQ(voice::start_voice_note(*app.voice, *app.state)["state"], "disk_full");
    EXPECT_EQ(recorder->starts, 0);
}

// Recordings the room left cannot hold, the helper's work copies in the cache folder on the
// library's disk: one new in a folder read in place, one changed there and one picked. Each is
// told as the disk being full, never as unreadable; nothing is booked against them and the
// changed one keeps its old memory; once room is freed they come in.
TEST_F(FullDiskTest, RecordingsTooLargeForTheRoomLeftWaitAndAChangedOneKeepsItsMemory) {
    disk.empty();
    base::testing::ScopedVariable cache("XDG_CACHE_HOME", disk_dir / "disk" / "cache");
    seams.media_prober = [] { return extract::media_prober(fs::path(FENNU_EXTRACT_PATH)); };
    watch(dir / "outside", false);
    outside("edited.wav", wav_of(kMiB, 1));
    import::watcher_pass(*app.state, seams);
    const std::string old = memory_of("edited.wav");
    ASSERT_EQ(old.size(), 36u);
    const int64_t memories = count("memories");

    outside("large.wav", wav_of(16 * kMiB, 2));
    outside("edited.wav", wav_of(16 * kMiB, 3));
    const fs::path picked = dir / "picked" / "picked.wav";
    fs::create_directories(picked.parent_path());
    std::ofstream(picked, std::ios::binary) << wav_of(16 * kMiB, 4);
    pickers->files = {{picked.string()}};
    ASSERT_TRUE(disk.leave_free(core::kNewContentHeadroomBytes + 4 * kMiB));
    ASSERT_FALSE(disk_full()) << "room for new content";

    auto log = std::make_shared<base::log::MemorySink>();
    json imported;
    {
        base::log::SinkScope scope(log);
        for (int i = 0; i < 3; ++i) import::watcher_pass(*app.state, seams);
        imported = import::import_files(*app.state, seams);
    }
    EXPECT_EQ(memory_of("large.wav"), "no row") << "nothing booked";
    EXPECT_EQ(memory_of("edited.wav"), old) << "the old version stays";
    EXPECT_EQ(count("memories"), memories);
    EXPECT_EQ(imported, (json{{"created", 0},
                              {"duplicates", 0},
                              {"skipped", 0},
                              {"failed", 0},
                              {"cancelled", false},
                              {"noRoom", 1}}));
    std::map<std::string, int> told;
    for (const auto& line : log->lines()) {
        ++told[line.message];
        for (const auto& field : line.fields)
            EXPECT_EQ(field.value.find("damaged"), std::string::npos) << line.message;
    }
    EXPECT_EQ(told["watched file waits for room on the disk"], 2);
    EXPECT_EQ(told["a picked file is too large for the room left on the disk"], 1);
    EXPECT_EQ(told["could not read a media file"], 0);

    disk.empty();
    import::watcher_pass(*app.state, seams);
    EXPECT_EQ(memory_of("large.wav").size(), 36u);
    const std::string edited = memory_of("edited.wav");
    EXPECT_TRUE(edited.size() == 36u && edited != old) << edited;
    EXPECT_EQ(count("memories WHERE id = '" + old + "'"), 0) << "the old version went";
    EXPECT_EQ(import::import_files(*app.state, seams)["created"], 1);
    EXPECT_EQ(count("memories"), memories + 2);
}

// A waiting file is read again once the room could hold it with the headroom left over, not
// each time the room grows: neither a look at the disk asks for a pass, nor does another pass
// read it, while the room is short of that.
TEST_F(FullDiskTest, AWaitingFileIsReadAgainOnlyOnceTheRoomCouldHoldIt) {
    disk.empty();
    ASSERT_FALSE(disk_full()) << "the reserve made again";
    watch_outside_with_copies();
    outside("large.txt", words_of(9 * kMiB + 512 * 1024));
    ASSERT_TRUE(disk.leave_free(core::kNewContentHeadroomBytes + 6 * kMiB));
    int opened = 0;
    seams.before_open = [&](const std::string&) { ++opened; };
    import::watcher_pass(*app.state, seams);
    ASSERT_EQ(opened, 1);
    ASSERT_EQ(memory_of("large.txt"), "no row");

    import::Watcher watcher(seams);
    struct Step {
        std::optional<uint64_t> free;  // none: the disk emptied
        bool asked;
        int opened;
    };
    for (const Step& step :
         {Step{core::kNewContentHeadroomBytes + 7 * kMiB, false, 1},
          Step{core::kNewContentHeadroomBytes + 9 * kMiB, false, 1}, Step{std::nullopt, true, 2}}) {
        if (step.free)
            ASSERT_TRUE(disk.leave_free(*step.free));
        else
            disk.empty();
        import::rescan_when_room_grew(*app.state, watcher);
        EXPECT_EQ(watcher.wait({}, std::chrono::milliseconds(0)) == import::Watcher::Wake::Token,
                  step.asked)
            << free_bytes().value_or(0);
        import::watcher_pass(*app.state, seams);  // a pass asked for by anything else
        EXPECT_EQ(opened, step.opened) << free_bytes().value_or(0);
    }
    EXPECT_EQ(memory_of("large.txt").size(), 36u);
}

// A wait lasts only while its folder is watched and reachable and its file still needs what it
// waits for: once room comes back, none of these asks for a pass.
TEST_F(FullDiskTest, AWaitEndsWithItsFolderOrWithWhatItWaitedFor) {
    seams.media_prober = [] { return extract::media_prober(fs::path(FENNU_EXTRACT_PATH)); };
    import::Watcher watcher(seams);
    std::function<void()> during_import;
    seams.before_open = [&](const std::string&) {
        if (during_import) during_import();
    };
    struct Case {
        std::string name;
        bool read_in_place_first;
        std::function<void(const std::string&id, const fs::path&folder)> during, after;
    };
    const Case cases[] = {
        {"removed while its file was being taken",
         false,
         [&](const std::string& id, const fs::path&) {
             // What the removal does first: its tombstone, then the mark that stops passes.
             {
                 auto access = app.state->lock_library();
                 ASSERT_TRUE(core::set_setting(***access,
                                               std::string(core::kWatchRemovingPrefix) + id, "1"));
             }
             seams.scans->mark_removing(id);
         },
         {}},
        {"renamed",
         false,
         {},
         [](const std::string&, const fs::path& folder) {
             fs::rename(folder, folder.string() + " renamed");
         }},
        // As a folder on a drive that was unplugged.
        {"deleted",
         false,
         {},
         [](const std::string&, const fs::path& folder) { fs::remove_all(folder); }},
        {"keep a private copy turned off while its copy waits",
         true,
         {},
         [&](const std::string& id, const fs::path&) {
             EXPECT_TRUE(import::set_folder_keep_copy(*app.state, watcher, id, false));
         }},
    };
    char sample = 1;
    for (const Case& c : cases) {
        disk.empty();
        ASSERT_FALSE(disk_full()) << "the reserve made again";
        const fs::path folder = dir / c.name;
        fs::create_directories(folder);
        std::ofstream(folder / "large.wav", std::ios::binary) << wav_of(16 * kMiB, ++sample);
        const std::string id = watch(folder, !c.read_in_place_first);
        if (c.read_in_place_first) {
            import::watcher_pass(*app.state, seams);
            ASSERT_EQ(memory_of("large.wav").size(), 36u) << c.name;
            ASSERT_TRUE(import::set_folder_keep_copy(*app.state, watcher, id, true));
            (void)watcher.wait({}, std::chrono::milliseconds(0));
        }
        ASSERT_TRUE(disk.leave_free(core::kNewContentHeadroomBytes + 4 * kMiB));
        if (c.during) during_import = [&] { c.during(id, folder); };
        import::watcher_pass(*app.state, seams);
        during_import = {};
        EXPECT_EQ(count("memories WHERE stored_copy = 1 AND source_type = 'audio'"), 0) << c.name;
        if (c.after) c.after(id, folder);
        import::watcher_pass(*app.state, seams);  // the pass that follows

        disk.empty();
        int asked = 0;
        for (int look = 0; look < 3; ++look) {
            import::rescan_when_room_grew(*app.state, watcher);
            if (watcher.wait({}, std::chrono::milliseconds(0)) != import::Watcher::Wake::Token)
                continue;
            ++asked;
            import::watcher_pass(*app.state, seams);
        }
        EXPECT_EQ(asked, 0) << c.name;
    }
}

// Add Files refuses a file the room left cannot hold before reading a byte of it, counts it as
// one that needs more room, and says nothing of a full disk while new content still fits.
TEST_F(FullDiskTest, AddFilesRefusesWhatCannotFitBeforeReadingIt) {
    disk.empty();
    ASSERT_FALSE(disk_full()) << "the reserve made again";
    ASSERT_TRUE(disk.leave_free(core::kNewContentHeadroomBytes + 6 * kMiB));
    std::vector<std::string> picked;
    for (int i = 0; i < 3; ++i)
        picked.push_back(outside("large" + std::to_string(i) + ".txt",
                                 std::to_string(i) + words_of(9 * kMiB + 512 * 1024))
                             .string());
    picked.push_back(outside("small.txt", "a note about grebes").string());
    pickers->files = picked;
    std::vector<std::string> opened;
    seams.before_open = [&](const std::string& path) { opened.push_back(path); };
    const int64_t memories = count("memories");

    auto log = std::make_shared<base::log::MemorySink>();
    json imported;
    {
        base::log::SinkScope scope(log);
        imported = import::import_files(*app.state, seams);
    }
    EXPECT_EQ(imported, (json{{"created", 1},
                              {"duplicates", 0},
                              {"skipped", 0},
                              {"failed", 0},
                              {"cancelled", false},
                              {"noRoom", 3}}));
    EXPECT_EQ(opened, std::vector<std::string>{picked.back()}) << "the large ones left unread";
    EXPECT_FALSE(log->contains("import failed")) << "none read until the disk refused it";
    EXPECT_EQ(count("memories"), memories + 1);
    EXPECT_FALSE(disk_full());
}

// Add Files asks for room only for what it writes. A recording over the largest probed and copied
// size is kept by its bookmark alone and never handed to the helper: a work disk short of its size
// does not refuse it. A file its reader refuses as too large is told as skipped, not as needing
// room, as is one of no kind it reads.
TEST_F(FullDiskTest, AddFilesAsksForRoomOnlyForWhatItWrites) {
    disk.empty();
    ASSERT_FALSE(disk_full()) << "the reserve made again";
    base::testing::ScopedVariable cache("XDG_CACHE_HOME", disk_dir / "disk" / "cache");
    seams.media_prober = [] { return extract::media_prober(fs::path(FENNU_EXTRACT_PATH)); };
    seams.media_limits.largest_probe = kMiB;
    seams.media_limits.largest_copy = kMiB;
    seams.media_limits.largest_file = 32 * kMiB;
    const fs::path picked = dir / "picked";
    fs::create_directories(picked);
    const auto file = [&](const std::string& name, const std::string& head, uint64_t size) {
        const fs::path path = picked / name;
        std::ofstream(path, std::ios::binary) << head;
        fs::resize_file(path, size);
        return path.string();
    };
    pickers->files = {{file("long.wav", wav_of(16 * kMiB, 5), 16 * kMiB),
                       file("over the limit.wav", wav_of(kMiB, 6), 40 * kMiB),
                       file("over the limit.txt", "words", 11 * kMiB),
                       file("disk image.iso", "no kind it reads", 11 * kMiB)}};
    ASSERT_TRUE(disk.leave_free(core::kNewContentHeadroomBytes + 4 * kMiB));
    ASSERT_FALSE(disk_full()) << "room for new content";
    const int64_t by_bookmark = count("memories WHERE stored_copy = 0");

    const json imported = import::import_files(*app.state, seams);
    EXPECT_EQ(imported, (json{{"created", 1},
                              {"duplicates", 0},
                              {"skipped", 3},
                              {"failed", 0},
                              {"cancelled", false}}));
    EXPECT_EQ(count("memories WHERE stored_copy = 0"), by_bookmark + 1) << "kept by its bookmark";
}

// Says the helper's copy found no room while `refuse` holds; an empty probe after.
struct RoomlessProber final : core::MediaProber {
    explicit RoomlessProber(const bool& refuse) : refuse(refuse) {}
    std::expected<core::MediaInfo, core::DocumentError> probe_media(core::ByteReader&,
                                                                    uint64_t) const override {
        if (refuse) return std::unexpected(core::DocumentError::disk_full());
        return core::MediaInfo{};
    }
    const bool& refuse;
};

// The work folders on a disk of their own: a watched recording the helper had no room to copy
// waits for room on that disk only. It is read again once that disk has room, though the
// library's has not grown.
TEST_F(FullDiskTest, AWatchedFileWaitsForRoomOnlyOnTheDiskThatRefusedIt) {
    disk.empty();
    base::testing::TempDir work_dir;
    SmallDisk work{work_dir / "disk", "40m"};
    ASSERT_TRUE(work.mounted());
    base::testing::ScopedVariable cache("XDG_CACHE_HOME", work_dir / "disk");
    bool refuse = true;
    seams.media_prober = [&refuse] { return std::make_unique<RoomlessProber>(refuse); };
    const fs::path folder = dir / "watched";
    fs::create_directories(folder);
    watch(folder, true);
    std::ofstream(dir / "note.wav", std::ios::binary) << wav_of(kMiB, 7);
    fs::rename(dir / "note.wav", folder / "note.wav");
    ASSERT_TRUE(work.leave_free(core::kNewContentHeadroomBytes + 4 * kMiB));

    import::watcher_pass(*app.state, seams);
    ASSERT_EQ(memory_of("note.wav"), "no row");

    import::Watcher watcher(seams);
    const auto asked = [&] {
        import::rescan_when_room_grew(*app.state, watcher);
        return watcher.wait({}, std::chrono::milliseconds(0)) == import::Watcher::Wake::Token;
    };
    EXPECT_FALSE(asked()) << "the work disk as it was";
    refuse = false;
    work.empty();
    EXPECT_TRUE(asked()) << "room on the work disk, the library's as it was";
    import::watcher_pass(*app.state, seams);
    EXPECT_EQ(memory_of("note.wav").size(), 36u);
}

// A microphone that never pauses: it fills a disk with speech as fast as it can be written.
class EndlessTone final : public platform::AudioSource {
  public:
    std::expected<std::unique_ptr<platform::AudioInput>, platform::PlatformError> open() override {
        struct Input final : platform::AudioInput {
            uint64_t n = 0;
            std::expected<void, platform::PlatformError> read(std::span<int16_t> out) override {
                for (auto& s : out) s = static_cast<int16_t>(8000 * std::sin(0.17 * double(n++)));
                return {};
            }
        };
        return std::make_unique<Input>();
    }
};

// The voice folders on the library's disk, as when the cache folder is on it.
struct VoiceFoldersOn {
    fs::path group;
    bool mounted = false;
    VoiceFoldersOn(const fs::path& on_disk, const fs::path& group_path) : group(group_path) {
        fs::create_directories(on_disk);
        fs::create_directories(group);
        ::chmod(group.parent_path().c_str(), 0700);
        ::chmod(on_disk.c_str(), 0700);
        mounted = ::mount(on_disk.c_str(), group.c_str(), nullptr, MS_BIND, nullptr) == 0;
    }
    ~VoiceFoldersOn() {
        if (mounted) ::umount2(group.c_str(), MNT_DETACH);
    }
    std::vector<fs::path> notes() const {
        std::vector<fs::path> out;
        for (const auto& e : fs::directory_iterator(group)) out.push_back(e.path());
        return out;
    }
};

// A voice note whose recording fills the disk it shares with the library: the recording ends
// there, the recorder window is told so, and Done keeps the note where it was recorded and says
// the disk is full. It waits while the disk stays full and is stored once room returns, by the
// same run or, after a restart, by the next one; nothing of it is lost on the way.
TEST_F(FullDiskTest, AVoiceNoteTheDiskHasNoRoomForIsKeptAndStoredOnceRoomReturns) {
    VoiceFoldersOn voice_folders(disk_dir / "disk" / "voice",
                                 dir / "tmp" / "fennu" / std::string(extract::kVoiceGroup));
    ASSERT_TRUE(voice_folders.mounted);
    auto channel = platform::make_voice_recorder(std::make_shared<EndlessTone>());
    voice::VoiceSeams seams;
    seams.media_prober = [] { return extract::media_prober(fs::path(FENNU_EXTRACT_PATH)); };
    voice::start_voice(
        app, runtime, windows,
        {std::make_shared<platform::LinuxVoiceRecorder>(std::move(channel.recorder)),
         [receiver = std::move(channel.receiver)] { platform::run_voice_recorder(receiver); }},
        std::move(seams));
    voice::Voice& voice = *app.voice;
    const int64_t memories = count("memories");

    for (const bool restart : {false, true}) {
        SCOPED_TRACE(restart ? "stored by the next run" : "stored by the same run");
        disk.empty();
        ASSERT_TRUE(app::room_for_new_content(*app.state));
        ASSERT_TRUE(disk.leave_free(core::kNewContentHeadroomBytes + (2u << 20)));
        ASSERT_EQ(voice::start_voice_note(voice, *app.state)["state"], "listening");
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (voice::recorder_state(voice)["recording"] != false &&
               std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        ASSERT_EQ(voice::recorder_state(voice)["recording"], false) << "never ran out of room";

        const std::string title = restart ? "Voice note, later" : "Voice note, first";
        EXPECT_EQ(voice::finish_voice_note(voice, *app.state, title),
                  (nlohmann::ordered_json{{"state", "disk_full"}, {"kept", true}}));
        EXPECT_EQ(count("memories"), memories);
        const auto kept = voice_folders.notes();
        ASSERT_EQ(kept.size(), 1u);
        const auto audio_bytes = fs::file_size(kept[0] / voice::kAudioFileName);
        EXPECT_GT(audio_bytes, 8u << 20);  // what was recorded until the disk was full

        // Still full: it waits.
        EXPECT_EQ(voice::store_kept_notes(voice, *app.state), 0u);
        EXPECT_EQ(voice_folders.notes().size(), 1u);

        voice::Voice* storing = &voice;
        voice::Voice next_run{nullptr, voice.seams};
        if (restart) {
            EXPECT_EQ(extract::remove_stale_work_folders(), 0u);
            voice::adopt_kept_notes(next_run);
            storing = &next_run;
        }
        disk.empty();
        EXPECT_EQ(voice::store_kept_notes(*storing, *app.state), 1u);
        EXPECT_TRUE(voice_folders.notes().empty());
        EXPECT_TRUE(storing->kept->empty());
        EXPECT_EQ(query_int("SELECT count(*) FROM memories WHERE source_type = 'voice_note' AND "
                            "title = '" +
                            title + "' AND byte_size = " + std::to_string(audio_bytes)),
                  1);
        if (restart) {
            EXPECT_EQ(voice::store_kept_notes(voice, *app.state), 0u);  // the old run's list
        }
        // Forgotten again: the small disk has room for one such note at a time.
        const std::string id = [&] {
            auto access = app.state->lock_library();
            return (**access)
                ->conn()
                .query_text("SELECT id FROM memories WHERE source_type = 'voice_note'")
                .value()
                .value_or("");
        }();
        EXPECT_EQ(run("forget_memory", {{"id", id}, {"confirm", confirm_texts()}})["state"],
                  "deleted");
    }
}

}  // namespace
}  // namespace fennu::desktop::library
