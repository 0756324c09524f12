#include "export/library_export.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <barrier>
#include <cctype>
#include <chrono>
#include <fstream>
#include <iterator>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "export/export_fixture.hpp"
#include "fennu/base/log.hpp"
#include "fennu/base/testing/fault_env.hpp"
#include "fennu/base/testing/small_disk.hpp"
#include "fennu/base/unicode_case.hpp"

namespace fennu::desktop::exports {
namespace {

namespace fs = std::filesystem;
using testing::bytes;
using testing::FixtureMemory;
using testing::read_text;
using testing::uuid;

ExportNames english_names() {
    return {"Fennu export", "Documents",   "Photos",     "Screenshots",
            "Recordings",   "Voice notes", "transcript", "Untitled"};
}

bridge::Confirm confirm_texts() {
    return {"Export the library?", "Everything is written unencrypted.", "Export", "Cancel"};
}

// Every file below `folder` by its relative path, with its bytes.
std::map<std::string, std::string> tree(const fs::path& folder) {
    std::map<std::string, std::string> out;
    for (const auto& entry : fs::recursive_directory_iterator(folder))
        if (entry.is_regular_file())
            out[fs::relative(entry.path(), folder).generic_string()] = read_text(entry.path());
    return out;
}

// Flips a bit near the end of a library file, where its damage shows only once most of it was
// read.
void damage_near_end(const fs::path& file) {
    std::string sealed = read_text(file);
    sealed[sealed.size() - 100] ^= 1;
    std::ofstream(file, std::ios::binary | std::ios::trunc) << sealed;
}

// Answers the dialogs at once; counts them.
class FakePickers final : public import::Pickers {
  public:
    std::optional<std::vector<std::string>> pick_files(const import::FileFilter&) override {
        return std::nullopt;
    }
    std::optional<std::string> pick_folder() override {
        ++folders_asked;
        if (before_folder) before_folder();
        return folder;
    }
    bool confirm(const app::ConfirmTexts&) override {
        ++confirms_asked;
        return confirmed;
    }
    std::optional<std::string> folder;
    bool confirmed = true;
    std::function<void()> before_folder;
    std::atomic<int> folders_asked{0};
    std::atomic<int> confirms_asked{0};
};

class LibraryExportTest : public ::testing::Test, public testing::LibraryFixture {
  protected:
    base::testing::TempDir out;
    std::shared_ptr<LibraryExport> exporting = std::make_shared<LibraryExport>();
    std::shared_ptr<FakePickers> pickers = std::make_shared<FakePickers>();
    std::shared_ptr<testing::FakeLauncher> launcher = std::make_shared<testing::FakeLauncher>();
    std::shared_ptr<platform::LinuxFileAccess> files =
        std::make_shared<platform::LinuxFileAccess>(launcher);
    std::mutex threads_mutex;
    std::vector<std::jthread> threads;
    // Export threads wait for this before running, when a test holds them.
    std::shared_ptr<std::atomic<bool>> hold = std::make_shared<std::atomic<bool>>(false);

    ExportSeams seams() {
        pickers->folder = out.path().string();
        ExportSeams s;
        s.pickers = pickers;
        s.files = files;
        s.start_thread = [this](std::string, std::move_only_function<void(std::stop_token)> body) {
            std::lock_guard l(threads_mutex);
            threads.emplace_back(
                [body = std::move(body), hold = hold](std::stop_token stop) mutable {
                    while (hold->load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
                    // The export thread is the runtime's: a test's join is no quit.
                    (void)stop;
                    body(std::stop_token{});
                });
        };
        return s;
    }

    std::string_view start(const ExportNames& names = english_names()) {
        return export_library(*state, exporting, seams(), confirm_texts(), names);
    }

    void join() {
        std::lock_guard l(threads_mutex);
        threads.clear();
    }

    // The fixture library of the golden files.
    void fill() {
        auto doc = [&](int n, std::string title, int64_t at, std::string body) {
            add({uuid(n), "document", std::move(title), "application/pdf", at, bytes(body), {}});
        };
        doc(1, "Report", 1'700'000'000'000, "%PDF-1.4 first report");
        doc(2, "Report", 1'700'000'001'000, "%PDF-1.4 second report");
        doc(3, "report", 1'700'000'002'000, "%PDF-1.4 third, lower case");
        add({uuid(4),
             "audio",
             "Standup",
             "audio/mp4",
             1'700'000'003'000,
             bytes("audio bytes"),
             {}});
        add({uuid(5),
             "video",
             "Standup",
             "video/mp4",
             1'700'000'004'000,
             bytes("video bytes"),
             {}});
        add_transcript(uuid(5), "We met.");
        // A voice note whose transcript name is taken by a note titled like it.
        add({uuid(6),
             "voice_note",
             "Idea",
             "audio/wav",
             1'700'000'005'000,
             bytes("RIFF idea"),
             {}});
        add_transcript(uuid(6), "Buy milk");
        add_transcript(uuid(6), "and bread");
        add({uuid(7),
             "voice_note",
             "Idea (transcript).txt",
             "text/plain",
             1'700'000'004'500,
             bytes("a note that took the name"),
             {}});
        add({uuid(8), "document", "Linked only", "application/pdf", 1'700'000'007'000, std::nullopt,
             "/home/someone/Linked only.pdf", std::nullopt, std::nullopt, "Files"});
        const fs::path gone = add(
            {uuid(9), "image", "Gone photo", "image/jpeg", 1'700'000'008'000, bytes("jpeg"), {}});
        fs::remove(gone);
        add({uuid(10), "screenshot", "=x", "image/png", 1'700'000'009'000, bytes("png 1"), {}});
        add({uuid(11),
             "document",
             "a, \"quoted\"\nline",
             "text/plain",
             1'700'000'010'000,
             bytes("text"),
             {}});
        add({uuid(12),
             "image",
             "At zero",
             "image/jpeg",
             0,
             bytes("jpeg at zero"),
             {},
             1'690'000'000'000,
             "Oslo, Norway",
             "Camera"});
        add({uuid(13),
             "document",
             std::nullopt,
             std::nullopt,
             1'700'000'011'000,
             bytes("untitled bytes"),
             {}});
        exec(
            "PRAGMA ignore_check_constraints = ON; INSERT INTO memories (id, source_type, "
            "content_hash, created_at, captured_at, updated_at) VALUES "
            "('00000000-0000-4000-8000-000000000099', 'hologram', 'h', 0, 5, 0); "
            "PRAGMA ignore_check_constraints = OFF");
    }
};

const fs::path kGolden = fs::path(FENNU_EXPORT_GOLDEN) / "Fennu export";

TEST_F(LibraryExportTest, TheFixtureLibraryMatchesTheGoldenTreeAndIndex) {
    fill();
    const fs::path folder = out / "Fennu export";
    fs::create_directory(folder);
    auto run = run_library_export(*state, *exporting, folder, english_names());
    auto* finished = std::get_if<ExportFinished>(&run);
    ASSERT_NE(finished, nullptr);
    EXPECT_EQ(finished->copied, 11u);
    EXPECT_EQ(finished->listed, 1u);
    EXPECT_EQ(finished->missing, 1u);
    EXPECT_EQ(finished->folder, "Fennu export");
    // The last memory has started: running with n-1 of n done until the worker ends it.
    EXPECT_EQ(exporting->current(), ExportStatus::running(12, 13));

    const auto written = tree(folder);
    if (std::getenv("FENNU_UPDATE_GOLDEN")) {
        fs::remove_all(kGolden);
        fs::create_directories(kGolden.parent_path());
        fs::copy(folder, kGolden, fs::copy_options::recursive);
    }
    EXPECT_EQ(written, tree(kGolden));
    // Every record counted once: the header and thirteen records, one of them over two lines.
    const std::string index = written.at("index.csv");
    EXPECT_EQ(std::count(index.begin(), index.end(), '\n'), 15);
}

TEST_F(LibraryExportTest, AnEmptyLibraryWritesOnlyTheHeader) {
    ASSERT_EQ(start(), "started");
    join();
    EXPECT_EQ(status_json(exporting->current()).dump(),
              R"({"state":"finished","copied":0,"listed":0,"missing":0,"folder":"Fennu export"})");
    EXPECT_EQ(tree(out / "Fennu export"),
              (std::map<std::string, std::string>{
                  {"index.csv", "\xEF\xBB\xBF" + std::string(kIndexHeader)}}));
    EXPECT_EQ(audit_rows("library_exported"), 1);
    EXPECT_TRUE(show_export(*exporting, files.get()));
    EXPECT_EQ(launcher->shown,
              std::vector<std::string>{"file://" + out.path().string() + "/Fennu%20export"});
}

TEST_F(LibraryExportTest, NamesAndDialogs) {
    EXPECT_EQ(status_json(exporting->current()).dump(), R"({"state":"idle"})");
    EXPECT_FALSE(show_export(*exporting, files.get()));

    auto with = [](auto change) {
        ExportNames names = english_names();
        change(names);
        return names;
    };
    // Refused before any dialog.
    for (const ExportNames& names : {with([](ExportNames& n) { n.folder = std::string(61, 'x'); }),
                                     with([](ExportNames& n) { n.untitled = "   "; }),
                                     with([](ExportNames& n) { n.transcript = ""; })}) {
        EXPECT_EQ(start(names), "failed");
    }
    EXPECT_EQ(export_library(*state, exporting, seams(), {"", "m", "c", "x"}, english_names()),
              "failed");
    EXPECT_EQ(pickers->confirms_asked, 0);

    pickers->confirmed = false;
    EXPECT_EQ(start(), "cancelled");
    EXPECT_EQ(pickers->folders_asked, 0);
    pickers->confirmed = true;

    // Sixty characters are fine; the folder is named after the last segment, colons cleaned.
    EXPECT_EQ(start(with([](ExportNames& n) { n.folder = "a/b/Backup: " + std::string(48, 'z'); })),
              "started");
    join();
    EXPECT_TRUE(fs::is_directory(out / ("Backup- " + std::string(48, 'z'))));
}

TEST_F(LibraryExportTest, ATakenNameIsNumbered) {
    fs::create_directory(out / "Fennu export");
    std::ofstream(out / "Fennu export 2") << "a file";
    ASSERT_EQ(start(), "started");
    join();
    EXPECT_TRUE(fs::exists(out / "Fennu export 3" / "index.csv"));
    EXPECT_EQ(exporting->current().folder, "Fennu export 3");
}

// Originals of every size class, from empty to many megabytes, copied by several workers at
// once: each exported file holds exactly its original's bytes.
TEST_F(LibraryExportTest, OriginalsOfEverySizeExportByteForByte) {
    const std::size_t sizes[] = {
        0, 1, 15, 16, 17, 4095, 4096, 65537, 1u << 20, (1u << 20) + 3, 3'000'001, 9u << 20};
    std::map<std::string, std::string> expected;
    int n = 0;
    for (const std::size_t size : sizes) {
        std::string body(size, '\0');
        uint32_t x = 2'463'534'242u + static_cast<uint32_t>(n);
        for (char& c : body) {
            x ^= x << 13, x ^= x >> 17, x ^= x << 5;
            c = static_cast<char>(x);
        }
        const std::string title = "File " + std::to_string(n);
        add({uuid(n + 1),
             "document",
             title,
             "application/pdf",
             1'700'000'000'000 + n,
             bytes(body),
             {}});
        expected["Documents/" + title + ".pdf"] = std::move(body);
        ++n;
    }
    ASSERT_EQ(start(), "started");
    join();
    auto written = tree(out / "Fennu export");
    written.erase("index.csv");
    EXPECT_EQ(written.size(), expected.size());
    for (const auto& [name, body] : expected) {
        ASSERT_TRUE(written.contains(name)) << name;
        EXPECT_TRUE(written[name] == body)
            << name << ": " << written[name].size() << " bytes of " << body.size();
    }
}

// An original damaged in its library file is decrypted and written piece by piece before the
// damage shows at its end: it counts as missing, and neither a file under its name nor the hidden
// one it was written into is left.
TEST_F(LibraryExportTest, ADamagedOriginalIsMissingAndLeavesNoFile) {
    const std::string body(3u << 20, 'd');
    add({uuid(1), "document", "Intact", "application/pdf", 1, bytes("%PDF intact"), {}});
    const fs::path damaged =
        add({uuid(2), "document", "Damaged", "application/pdf", 2, bytes(body), {}});
    damage_near_end(damaged);

    const fs::path folder = out / "Fennu export";
    fs::create_directory(folder);
    auto run = run_library_export(*state, *exporting, folder, english_names());
    auto* finished = std::get_if<ExportFinished>(&run);
    ASSERT_NE(finished, nullptr);
    EXPECT_EQ(finished->copied, 1u);
    EXPECT_EQ(finished->missing, 1u);
    std::vector<std::string> names;
    for (const auto& entry : fs::recursive_directory_iterator(folder))
        names.push_back(fs::relative(entry.path(), folder).generic_string());
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"Documents", "Documents/Intact.pdf", "index.csv"}));
}

TEST_F(LibraryExportTest, CancelAndFailureRemoveTheFolder) {
    fill();
    *hold = true;
    ASSERT_EQ(start(), "started");
    exporting->cancel_requested.store(true);
    *hold = false;
    join();
    EXPECT_EQ(status_json(exporting->current()).dump(), R"({"state":"cancelled"})");
    EXPECT_FALSE(fs::exists(out / "Fennu export"));
    EXPECT_FALSE(show_export(*exporting, files.get()));

    // A cancel while idle does not reach the next export.
    exporting->cancel_requested.store(true);
    ASSERT_EQ(start(), "started");
    join();
    EXPECT_EQ(exporting->current().state, ExportStatus::State::Finished);
    EXPECT_TRUE(show_export(*exporting, files.get()));

    // No library: the dialogs still run, then the thread fails and removes its folder.
    app::AppState closed(std::nullopt, core::LibraryError::Kind::KeyMissing, std::nullopt);
    fs::remove_all(out / "Fennu export");
    ASSERT_EQ(export_library(closed, exporting, seams(), confirm_texts(), english_names()),
              "started");
    join();
    EXPECT_EQ(status_json(exporting->current()).dump(), R"({"state":"failed"})");
    EXPECT_FALSE(fs::exists(out / "Fennu export"));
    EXPECT_FALSE(show_export(*exporting, files.get()));
}

// A crash in the middle of a copy leaves no cut file under a real name: the run is killed as soon
// as its copy has some bytes on disk.
TEST_F(LibraryExportTest, ACrashMidCopyLeavesNoCutFileUnderARealName) {
    const std::size_t size = 48u << 20;
    add({uuid(1), "video", "Holiday", "video/mp4", 1, bytes(std::string(size, 'v')), {}});
    const fs::path folder = out / "crashed";
    fs::create_directory(folder);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        LibraryExport running;
        (void)run_library_export(*state, running, folder, english_names());
        ::_exit(0);
    }
    bool caught = false;
    for (int i = 0; i < 100000 && !caught; ++i) {
        std::error_code ignored;
        for (const auto& entry : fs::directory_iterator(folder / "Recordings", ignored)) {
            const auto bytes_now = entry.file_size(ignored);
            if (!ignored && bytes_now > 0 && bytes_now < size) caught = true;
        }
        if (!caught) std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
    ASSERT_TRUE(caught) << "the copy was never seen in progress";
    for (const auto& entry : fs::recursive_directory_iterator(folder)) {
        const std::string name = entry.path().filename().string();
        if (!entry.is_regular_file() || name.starts_with(".")) continue;
        EXPECT_EQ(name, "Holiday.mp4");
        EXPECT_EQ(entry.file_size(), size) << entry.path();
    }
}

// Records what the export folder holds when its file system is flushed.
class FlushWatch final : public base::EnvWrapper {
  public:
    FlushWatch(base::Env& target, fs::path folder)
        : EnvWrapper(target), folder_(std::move(folder)) {}
    std::vector<std::string> seen;
    std::expected<void, base::IoError> sync_file_system(const fs::path& path) override {
        EXPECT_EQ(path, folder_);
        for (const auto& entry : fs::recursive_directory_iterator(folder_))
            if (entry.is_regular_file())
                seen.push_back(fs::relative(entry.path(), folder_).generic_string());
        std::sort(seen.begin(), seen.end());
        return EnvWrapper::sync_file_system(path);
    }

  private:
    fs::path folder_;
};

// "Finished" means on the disk: the export's file system is flushed once, after the last file
// (the index) has its name; a flush that fails (a write-back error, a pulled stick) fails the
// export.
TEST_F(LibraryExportTest, AFinishedExportIsFlushedToItsDisk) {
    add({uuid(1), "document", "Report", "application/pdf", 1, bytes("%PDF report"), {}});
    add({uuid(2), "voice_note", "Memo", "audio/wav", 2, bytes("RIFF memo"), {}});
    add_transcript(uuid(2), "the memo said");
    const fs::path folder = out / "Fennu export";
    fs::create_directory(folder);
    base::testing::FaultEnv faults;
    FlushWatch watch(faults, folder);
    auto run = run_library_export(*state, *exporting, folder, english_names(), watch);
    ASSERT_TRUE(std::holds_alternative<ExportFinished>(run));
    EXPECT_EQ(faults.calls(base::testing::FaultOp::SyncFileSystem), 1);
    EXPECT_EQ(watch.seen,
              (std::vector<std::string>{"Documents/Report.pdf", "Voice notes/Memo (transcript).txt",
                                        "Voice notes/Memo.wav", "index.csv"}));

    fs::remove_all(folder);
    fs::create_directory(folder);
    faults.fail(base::testing::FaultOp::SyncFileSystem, EIO);
    run = run_library_export(*state, *exporting, folder, english_names(), faults);
    EXPECT_TRUE(std::holds_alternative<ExportFailed>(run));
    EXPECT_EQ(faults.failures(), 1);
}

// A share that fills, or fails, may tell so only at a file's flush or close (a later flush of the
// whole disk no longer sees it): each file's own flush and close is checked, so the export never
// says "finished" over a short file. An original that did not reach the disk counts as not
// written there (never as unread by the library) and leaves no file; a want of room ends the
// export saying so, as does an index that did not reach it.
TEST_F(LibraryExportTest, EachFilesFlushAndCloseAreChecked) {
    using base::testing::FaultOp;
    add({uuid(1), "document", "Report", "application/pdf", 1, bytes("%PDF report"), {}});
    struct Case {
        std::string what;
        FaultOp op;
        int error;
        int nth;  // the original's file is flushed and closed first, the index's next
        bool finished;
        bool no_room;
    };
    const Case cases[] = {
        {"the original's flush fails", FaultOp::Sync, EIO, 1, true, false},
        {"the original's close fails", FaultOp::Close, EIO, 1, true, false},
        {"the original's flush finds no room", FaultOp::Sync, ENOSPC, 1, false, true},
        {"the original's close finds no room", FaultOp::Close, EDQUOT, 1, false, true},
        {"the index's flush fails", FaultOp::Sync, EIO, 2, false, false},
        {"the index's close finds no room", FaultOp::Close, ENOSPC, 2, false, true},
    };
    const fs::path folder = out / "Fennu export";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove_all(folder);
        fs::create_directory(folder);
        base::testing::FaultEnv faults;
        faults.fail(c.op, c.error, c.nth);
        auto run = run_library_export(*state, *exporting, folder, english_names(), faults);
        EXPECT_EQ(faults.failures(), 1);
        if (c.finished) {
            auto* finished = std::get_if<ExportFinished>(&run);
            ASSERT_NE(finished, nullptr);
            EXPECT_EQ(finished->copied, 0u);
            EXPECT_EQ(finished->missing, 0u);
            EXPECT_EQ(finished->not_written, 1u);
            // Listed without a file, and no file of it left, hidden or named.
            const auto written = tree(folder);
            EXPECT_EQ(written.size(), 1u);
            EXPECT_NE(written.at("index.csv").find("\ndocument,Report,,"), std::string::npos);
        } else {
            auto* failed = std::get_if<ExportFailed>(&run);
            ASSERT_NE(failed, nullptr);
            EXPECT_EQ(failed->no_room, c.no_room);
        }
    }
    fs::remove_all(folder);
}

// An export folder the chosen disk has no room for is told as a full disk, any other failure to
// make it as a failure; neither starts an export.
TEST_F(LibraryExportTest, AnExportFolderWithoutRoomSaysTheDiskIsFull) {
    for (const auto& [error, answer] :
         {std::pair{ENOSPC, "diskFull"}, std::pair{EDQUOT, "diskFull"},
          std::pair{EACCES, "failed"}}) {
        SCOPED_TRACE(answer);
        base::testing::FaultEnv faults;
        faults.fail(base::testing::FaultOp::CreateFolder, error);
        ExportSeams failing = seams();
        failing.env = &faults;
        EXPECT_EQ(export_library(*state, exporting, failing, confirm_texts(), english_names()),
                  answer);
        join();
        EXPECT_EQ(faults.failures(), 1);
        EXPECT_TRUE(fs::is_empty(out.path()));
        EXPECT_EQ(exporting->current().state, ExportStatus::State::Idle);
    }
    EXPECT_EQ(start_json("diskFull").dump(), R"({"state":"failed","reason":"diskFull"})");
    EXPECT_EQ(start_json("failed").dump(), R"({"state":"failed"})");
    EXPECT_EQ(start_json("started").dump(), R"({"state":"started"})");
}

// An export onto a disk with too little room left: an original, a transcript of a copied
// recording, or the transcript of a recording the library no longer holds, that does not fit ends
// the export failed for the disk (never as an unreadable item), its folder gone as any failed
// export's. With room made, the same export finishes with every file.
TEST_F(LibraryExportTest, AnExportOntoANearlyFullDiskEndsSayingSo) {
    base::testing::TempDir disk_dir;
    base::testing::SmallDisk disk(disk_dir / "disk", "8m");
    if (!disk.mounted()) GTEST_SKIP() << "mounting a tmpfs needs root";
    const std::string large(3u << 20, 'x');
    struct Case {
        std::string what;
        FixtureMemory memory;
        std::optional<std::string> transcript;
        std::string file;
    };
    const Case cases[] = {
        {"an original",
         {uuid(1), "document", "Big", "application/pdf", 1, bytes(large), {}},
         std::nullopt,
         "Documents/Big.pdf"},
        {"a recording's transcript",
         {uuid(2), "audio", "Talk", "audio/mp4", 1, bytes("audio"), {}},
         large,
         "Recordings/Talk (transcript).txt"},
        {"a deleted recording's transcript",
         {uuid(3), "voice_note", "Idea", "audio/wav", 1, std::nullopt, {}},
         large,
         "Voice notes/Idea (transcript).txt"},
    };
    int small = 10;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        exec("DELETE FROM memories");
        add({uuid(++small), "document", "Small", "application/pdf", 0, bytes("%PDF small"), {}});
        add(c.memory);
        if (c.transcript) add_transcript(c.memory.id, *c.transcript);

        ASSERT_TRUE(disk.leave_free(1u << 20));
        ExportSeams on_disk = seams();
        pickers->folder = (disk_dir / "disk").string();
        ASSERT_EQ(export_library(*state, exporting, on_disk, confirm_texts(), english_names()),
                  "started");
        join();
        EXPECT_EQ(status_json(exporting->current()).dump(),
                  R"({"state":"failed","reason":"diskFull"})");
        EXPECT_FALSE(fs::exists(disk_dir / "disk" / "Fennu export"));
        EXPECT_FALSE(show_export(*exporting, files.get()));

        disk.empty();
        ASSERT_EQ(export_library(*state, exporting, on_disk, confirm_texts(), english_names()),
                  "started");
        join();
        EXPECT_EQ(exporting->current().state, ExportStatus::State::Finished);
        const auto written = tree(disk_dir / "disk" / "Fennu export");
        EXPECT_TRUE(written.contains("Documents/Small.pdf"));
        ASSERT_TRUE(written.contains(c.file));
        EXPECT_EQ(written.at(c.file).size(), large.size());
        fs::remove_all(disk_dir / "disk" / "Fennu export");
    }
}

// A recording the library holds no copy of (read in place, or deleted once transcribed) is listed
// with its transcript written beside the others: for a deleted one it is all the library holds.
// Its file's name stays taken, so a later note of the same title (or none) is never named so that
// its recording sits beside another note's words.
TEST_F(LibraryExportTest, ARecordingWithoutACopyHasItsTranscriptWritten) {
    add({uuid(1), "voice_note", "Idea", "audio/wav", 1, std::nullopt, {}});
    add_transcript(uuid(1), "Buy milk");
    add({uuid(2), "audio", "Talk", "audio/mp4", 2, std::nullopt, "/home/someone/Talk.m4a"});
    add_transcript(uuid(2), "We met.");
    add({uuid(3), "audio", "Silent", "audio/mp4", 3, std::nullopt, "/home/someone/Silent.m4a"});
    add({uuid(4), "document", "Linked", "application/pdf", 4, std::nullopt,
         "/home/someone/Linked.pdf"});
    // A copied note of the same title gets a name of its own, and its transcript goes with it.
    add({uuid(5), "voice_note", "Idea", "audio/wav", 5, bytes("RIFF idea"), {}});
    add_transcript(uuid(5), "Call mum");
    // Untitled notes: one deleted once transcribed, then one kept that said nothing.
    add({uuid(6), "voice_note", std::nullopt, "audio/wav", 6, std::nullopt, {}});
    add_transcript(uuid(6), "Pick up the keys");
    add({uuid(7), "voice_note", std::nullopt, "audio/wav", 7, bytes("RIFF quiet"), {}});

    const fs::path folder = out / "Fennu export";
    fs::create_directory(folder);
    auto run = run_library_export(*state, *exporting, folder, english_names());
    auto* finished = std::get_if<ExportFinished>(&run);
    ASSERT_NE(finished, nullptr);
    EXPECT_EQ(finished->listed, 5u);
    EXPECT_EQ(finished->copied, 2u);
    auto written = tree(folder);
    const std::string index = written.at("index.csv");
    written.erase("index.csv");
    EXPECT_EQ(written, (std::map<std::string, std::string>{
                           {"Voice notes/Idea (transcript).txt", "Buy milk"},
                           {"Recordings/Talk (transcript).txt", "We met."},
                           {"Voice notes/Idea 2.wav", "RIFF idea"},
                           {"Voice notes/Idea 2 (transcript).txt", "Call mum"},
                           {"Voice notes/Untitled (transcript).txt", "Pick up the keys"},
                           {"Voice notes/Untitled 2.wav", "RIFF quiet"},
                       }));
    // The index names each copied file; a listed note has none.
    EXPECT_NE(index.find("\nvoice_note,Idea,Voice notes/Idea 2.wav,"), std::string::npos) << index;
    EXPECT_NE(index.find("\nvoice_note,,Voice notes/Untitled 2.wav,"), std::string::npos) << index;
    EXPECT_NE(index.find("\nvoice_note,,,"), std::string::npos) << index;
}

// Whether FAT, exFAT and NTFS take `name` as it stands: no trailing dot or space, none of the
// characters they refuse, no device name of Windows with or without an extension.
bool valid_on_other_systems_disks(const std::string& name) {
    if (name.empty() || name.ends_with('.') || name.ends_with(' ')) return false;
    for (const unsigned char c : name)
        if (c < 0x20 ||
            std::string_view("\"*:<>?\\|/").find(static_cast<char>(c)) != std::string_view::npos)
            return false;
    std::string base = name.substr(0, name.find('.'));
    while (base.ends_with(' ')) base.pop_back();
    for (char& c : base) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    static const std::set<std::string> devices = [] {
        std::set<std::string> names{"CON", "PRN", "AUX", "NUL"};
        for (char digit = '0'; digit <= '9'; ++digit) {
            names.insert(std::string("COM") + digit);
            names.insert(std::string("LPT") + digit);
        }
        return names;
    }();
    return !devices.contains(base);
}

// An export meant for a USB stick: every name is one FAT, exFAT and NTFS take as it stands, and
// names the library's disk tells apart stay apart on a disk that ignores case.
TEST_F(LibraryExportTest, EveryNameIsValidOnTheDisksOfOtherSystems) {
    const char* titles[] = {"Report.", "Report",     "Draft .",  "CON", "nul.txt",
                            "Lpt1",    "aux.tar.gz", "\u017fun", "sun", "F\u0131x",
                            "fix",     "Ma\u03c3",   "Ma\u03c2"};
    int n = 0;
    for (const char* title : titles) {
        ++n;
        add({uuid(n), "document", title, std::nullopt, n, bytes("body " + std::to_string(n)), {}});
    }
    add({uuid(++n), "voice_note", "Memo. ", "audio/wav", n, bytes("RIFF memo"), {}});
    add_transcript(uuid(n), "the memo");
    const fs::path folder = out / "Fennu export";
    fs::create_directory(folder);
    auto run = run_library_export(*state, *exporting, folder, english_names());
    auto* finished = std::get_if<ExportFinished>(&run);
    ASSERT_NE(finished, nullptr);
    EXPECT_EQ(finished->copied, static_cast<uint64_t>(n));
    EXPECT_EQ(finished->missing, 0u);

    const auto written = tree(folder);
    std::map<std::string, std::string> folded;
    for (const auto& [path, body] : written) {
        const fs::path relative(path);
        for (const fs::path& part : relative)
            EXPECT_TRUE(valid_on_other_systems_disks(part.string())) << path;
        const auto [at, fresh] = folded.emplace(base::file_name_fold(path), path);
        EXPECT_TRUE(fresh) << path << " and " << at->second << " are one name there";
    }
    EXPECT_EQ(written.size(), static_cast<std::size_t>(n + 2));  // the transcript and the index
    EXPECT_EQ(written.at("Documents/Report"), "body 1");
    EXPECT_EQ(written.at("Documents/Report 2"), "body 2");
    EXPECT_EQ(written.at("Documents/CON-"), "body 4");
    EXPECT_EQ(written.at("Voice notes/Memo.wav"), "RIFF memo");
    EXPECT_EQ(written.at("Voice notes/Memo (transcript).txt"), "the memo");
}

// What `sink` logged of memories left without a file: id and reason.
std::vector<std::pair<std::string, std::string>> logged_without_file(
    const base::log::MemorySink& sink) {
    std::vector<std::pair<std::string, std::string>> out;
    for (const auto& line : sink.lines()) {
        std::string memory, reason;
        for (const auto& field : line.fields) {
            if (field.name == "memory") memory = field.value;
            if (field.name == "reason") reason = field.value;
        }
        if (line.message == "library export step failed" && !memory.empty())
            out.emplace_back(memory, reason);
    }
    return out;
}

// Files this process writes may grow to a number of bytes only while it lives, a write past that
// failing with EFBIG (as on a disk with a largest file) rather than raising a signal.
class FileSizeLimit {
  public:
    explicit FileSizeLimit(rlim_t bytes) {
        struct sigaction ignore {};
        ignore.sa_handler = SIG_IGN;
        if (::getrlimit(RLIMIT_FSIZE, &before_) != 0) return;
        if (::sigaction(SIGXFSZ, &ignore, &handler_) != 0) return;
        ignoring_ = true;
        rlimit limited = before_;
        limited.rlim_cur = std::min(bytes, before_.rlim_max);
        limited_ = ::setrlimit(RLIMIT_FSIZE, &limited) == 0;
    }
    ~FileSizeLimit() {
        if (limited_) ::setrlimit(RLIMIT_FSIZE, &before_);
        if (ignoring_) ::sigaction(SIGXFSZ, &handler_, nullptr);
    }
    FileSizeLimit(const FileSizeLimit&) = delete;
    FileSizeLimit& operator=(const FileSizeLimit&) = delete;
    bool set() const { return limited_; }

  private:
    rlimit before_{};
    struct sigaction handler_ {};
    bool ignoring_ = false;
    bool limited_ = false;
};

// A recording too large for the chosen disk (a FAT stick takes no file of 4 GiB: here a limit on
// the size of the files this process writes) is told as such, not as an item the library could
// not read; one the library could not read still is. Each is logged by its id with why, listed
// without a file, and leaves no file; the rest of the export is written.
TEST_F(LibraryExportTest, AFileTooLargeForTheDiskIsToldApartFromAnUnreadOne) {
    add({uuid(1), "document", "Small", "application/pdf", 1, bytes("%PDF small"), {}});
    add({uuid(2), "video", "Holiday", "video/mp4", 2, bytes(std::string(3u << 20, 'v')), {}});
    const fs::path damaged = add({uuid(3),
                                  "document",
                                  "Damaged",
                                  "application/pdf",
                                  3,
                                  bytes(std::string(64u << 10, 'd')),
                                  {}});
    damage_near_end(damaged);

    auto sink = std::make_shared<base::log::MemorySink>();
    base::log::SinkScope logged(sink);
    {
        FileSizeLimit limit(2u << 20);
        ASSERT_TRUE(limit.set());
        ASSERT_EQ(start(), "started");
        join();
    }
    EXPECT_EQ(status_json(exporting->current()).dump(),
              R"({"state":"finished","copied":1,"listed":0,"missing":1,"folder":"Fennu export",)"
              R"("tooLarge":1})");
    const auto written = tree(out / "Fennu export");
    std::vector<std::string> names;
    for (const auto& entry : fs::recursive_directory_iterator(out / "Fennu export"))
        names.push_back(fs::relative(entry.path(), out / "Fennu export").generic_string());
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"Documents", "Documents/Small.pdf", "Recordings",
                                               "index.csv"}));
    const std::string& index = written.at("index.csv");
    EXPECT_NE(index.find("\nvideo,Holiday,,"), std::string::npos) << index;
    EXPECT_NE(index.find("\ndocument,Damaged,,"), std::string::npos) << index;
    EXPECT_EQ(logged_without_file(*sink),
              (std::vector<std::pair<std::string, std::string>>{
                  {uuid(2), "too large for this disk"}, {uuid(3), "could not be read"}}));
}

// A name the chosen disk refuses (here a path past the system's length limit, which FAT's own
// refusals meet as EINVAL) is told as such, not as an item the library could not read.
TEST_F(LibraryExportTest, ANameTheDiskRefusesIsToldApartFromAnUnreadOne) {
    add({uuid(1), "document", "Short", "application/pdf", 1, bytes("%PDF short"), {}});
    add({uuid(2), "document", std::string(150, 'L'), "application/pdf", 2, bytes("%PDF long"), {}});
    // A folder so deep that its hidden part files and short names fit, the long name not.
    fs::path folder = out.path();
    while (folder.string().size() < 4000) {
        const std::size_t left = 4000 - folder.string().size() - 1;
        folder /= std::string(std::min<std::size_t>(left == 0 ? 1 : left, 200), 'd');
    }
    ASSERT_TRUE(fs::create_directories(folder));

    auto sink = std::make_shared<base::log::MemorySink>();
    base::log::SinkScope logged(sink);
    auto run = run_library_export(*state, *exporting, folder, english_names());
    auto* finished = std::get_if<ExportFinished>(&run);
    ASSERT_NE(finished, nullptr);
    EXPECT_EQ(finished->copied, 1u);
    EXPECT_EQ(finished->missing, 0u);
    EXPECT_EQ(finished->name_refused, 1u);
    EXPECT_EQ(
        logged_without_file(*sink),
        (std::vector<std::pair<std::string, std::string>>{{uuid(2), "name not allowed here"}}));
    const std::string index = read_text(folder / "index.csv");
    EXPECT_NE(index.find("\ndocument," + std::string(150, 'L') + ",,"), std::string::npos);
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder / "Documents"))
        names.push_back(entry.path().filename().string());
    EXPECT_EQ(names, std::vector<std::string>{"Short.pdf"});

    ExportStatus status;
    status.state = ExportStatus::State::Finished;
    status.copied = 3;
    status.folder = "F";
    status.name_refused = 1;
    status.not_written = 2;
    EXPECT_EQ(status_json(status).dump(),
              R"({"state":"finished","copied":3,"listed":0,"missing":0,"folder":"F",)"
              R"("nameRefused":1,"notWritten":2})");
}

TEST_F(LibraryExportTest, OneExportAtATime) {
    *hold = true;
    ASSERT_EQ(start(), "started");
    const int asked = pickers->confirms_asked;
    EXPECT_EQ(start(), "busy");
    EXPECT_EQ(pickers->confirms_asked, asked);  // no dialog
    *hold = false;
    join();

    // Two starts whose dialogs were answered together: exactly one runs, the other's empty
    // folder is gone again.
    for (int round = 0; round < 20; ++round) {
        fs::remove_all(out.path());
        fs::create_directory(out.path());
        *hold = true;
        std::barrier meet(2);
        pickers->before_folder = [&meet] { meet.arrive_and_wait(); };
        std::string_view a, b;
        const ExportSeams both = seams();
        auto begin = [&] {
            return export_library(*state, exporting, both, confirm_texts(), english_names());
        };
        {
            std::jthread first([&] { a = begin(); });
            std::jthread second([&] { b = begin(); });
        }
        pickers->before_folder = nullptr;
        std::multiset<std::string_view> outcomes{a, b};
        EXPECT_EQ(outcomes, (std::multiset<std::string_view>{"busy", "started"}));
        std::size_t folders = 0;
        for ([[maybe_unused]] const auto& entry : fs::directory_iterator(out.path())) ++folders;
        EXPECT_EQ(folders, 1u);
        *hold = false;
        join();
    }
}

}  // namespace
}  // namespace fennu::desktop::exports
