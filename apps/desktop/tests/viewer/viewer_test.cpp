#include "viewer/viewer.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <iterator>
#include <set>

#include "export/export_fixture.hpp"
#include "fennu/base/sha256.hpp"
#include "fennu/base/testing/environment.hpp"
#include "fennu/base/testing/fault_env.hpp"
#include "fennu/base/testing/small_disk.hpp"
#include "fennu/base/uuid.hpp"

namespace fennu::desktop::viewer {
namespace {

namespace fs = std::filesystem;
using testing::bytes;
using testing::FakeLauncher;
using testing::FixtureMemory;
using testing::read_text;
using testing::uuid;

int mode_of(const fs::path& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return -1;
    return static_cast<int>(st.st_mode & 07777);
}

class FakeUi final : public app::NativeUi {
  public:
    bool confirm(const bridge::Confirm&) override { return true; }
    app::SaveChoice choose_save_path(std::string_view suggested, std::string_view filter,
                                     std::string_view extension) override {
        proposals.emplace_back(suggested);
        EXPECT_TRUE(filter.empty() && extension.empty());
        return choice;
    }
    bool copy_secret(std::string_view, std::chrono::seconds) override { return false; }
    std::vector<std::string> proposals;
    app::SaveChoice choice;
};

// Shows at once; ends the item it replaces, as the platform's preview does.
class FakePreview final : public PreviewWindow {
  public:
    // A refused item ends at once; the preview showing stays.
    bool show(const PreviewItem& item, std::function<void()> on_close) override {
        if (refuse) {
            on_close();
            return false;
        }
        if (current) std::exchange(current, nullptr)();
        items.push_back(item);
        current = std::move(on_close);
        return true;
    }
    void close() override {
        ++closes;
        if (current) std::exchange(current, nullptr)();
    }
    std::vector<PreviewItem> items;
    std::function<void()> current;
    int closes = 0;
    bool refuse = false;
};

class DocumentText final : public core::DocumentExtractor {
  public:
    explicit DocumentText(std::string text) : text_(std::move(text)) {}
    std::expected<std::string, core::DocumentError> extract_document_text(
        platform::DocumentKind, std::span<const uint8_t>) const override {
        return text_;
    }
    std::optional<core::PhotoInfo> read_photo_info(std::span<const uint8_t>) const override {
        return std::nullopt;
    }

  private:
    std::string text_;
};

class ViewerTest : public ::testing::Test, public testing::LibraryFixture {
  protected:
    base::testing::TempDir temp;
    base::testing::TempDir cache;
    // The runtime and cache folders the copies go to.
    fs::path runtime_at = temp.path();
    fs::path cache_at = cache.path();
    base::testing::TempDir home;
    std::shared_ptr<FakeLauncher> launcher = std::make_shared<FakeLauncher>();
    std::shared_ptr<platform::LinuxFileAccess> files =
        std::make_shared<platform::LinuxFileAccess>(launcher);
    std::shared_ptr<FakeUi> ui = std::make_shared<FakeUi>();
    std::shared_ptr<FakePreview> preview = std::make_shared<FakePreview>();
    bool speech = false;
    bool speech_program = true;
    std::string document_text = "document words";
    base::testing::FaultEnv env;
    // The owner of the opened copies; the viewer makes its own when none is set.
    std::shared_ptr<OpenCopies> open_copies;
    std::unique_ptr<Viewer> viewer = make();

    std::unique_ptr<Viewer> make() {
        ViewerSeams seams;
        seams.files = files;
        seams.ui = ui;
        seams.preview = preview;
        seams.speech_ready = [this] { return speech; };
        seams.speech_program_found = [this] { return speech_program; };
        seams.document_extractor = [this] { return std::make_unique<DocumentText>(document_text); };
        seams.temp_base = [this] { return runtime_at; };
        seams.cache_base = [this] { return cache_at; };
        seams.env = &env;
        seams.open_copies = open_copies;
        return std::make_unique<Viewer>(*state, std::move(seams));
    }

    // A memory with a stored copy and a bookmark to a file in the user's home.
    fs::path with_file(int n, const std::string& title, const std::string& content,
                       const std::string& type = "document",
                       const std::string& mime = "text/plain") {
        const fs::path file = home / (title.empty() ? "untitled" : title);
        std::ofstream(file, std::ios::binary) << content;
        auto bookmark = files->make_bookmark(file.string());
        EXPECT_TRUE(bookmark);
        add({uuid(n),
             type,
             title.empty() ? std::nullopt : std::optional(title),
             mime,
             1000,
             bytes(content),
             {},
             std::nullopt,
             std::nullopt,
             std::nullopt,
             *bookmark});
        return file;
    }

    std::vector<fs::path> copy_folders(std::string_view group) {
        std::vector<fs::path> out;
        if (!fs::exists(runtime_at / std::string(group))) return out;
        for (const auto& e : fs::directory_iterator(runtime_at / std::string(group)))
            out.push_back(e.path());
        return out;
    }

    // The names of the files in the opened copies' folders.
    std::multiset<std::string> open_copy_names() {
        std::multiset<std::string> names;
        for (const fs::path& folder : copy_folders(kOpenCopies))
            for (const auto& entry : fs::directory_iterator(folder))
                names.insert(entry.path().filename().string());
        return names;
    }
};

TEST_F(ViewerTest, MalformedIdsAnswerWithoutTheLibrary) {
    app::AppState closed(std::nullopt, core::LibraryError::Kind::KeyMissing, std::nullopt);
    Viewer no_library(closed, {});
    const std::string hyphen_missing = "00000000-0000x4000-8000-000000000001";
    EXPECT_EQ(no_library.memory_view(hyphen_missing).dump(), R"({"state":"notFound"})");
    EXPECT_EQ(no_library.export_memory(hyphen_missing)["state"], "unavailable");
    EXPECT_EQ(no_library.open_original(hyphen_missing), "failed");
    EXPECT_EQ(no_library.show_original(hyphen_missing), "failed");
    EXPECT_EQ(no_library.quick_look(hyphen_missing), "failed");
    EXPECT_EQ(no_library.memory_view(uuid(1)).dump(), R"({"state":"failed"})");
    EXPECT_EQ(viewer->memory_view(uuid(1)).dump(), R"({"state":"notFound"})");
    // Upper-case digits are an id too.
    EXPECT_EQ(viewer->memory_view("ABCDEF00-0000-4000-8000-000000000001").dump(),
              R"({"state":"notFound"})");
}

TEST_F(ViewerTest, MemoryViewRows) {
    // A PNG imported as a document is a picture, whatever its stored type.
    const std::vector<uint8_t> png = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n', 0, 0, 0, 13};
    add({uuid(1), "document", "Picture", "application/pdf", 10, png, {}});
    // PDF by type but not by bytes: tried as text.
    add({uuid(2), "document", "Fake", "application/pdf", 20, bytes("plain words"), {}});
    add({uuid(3), "document", "Real", "application/pdf", 30, bytes("%PDF-1.7 body"), {}});
    add({uuid(4), "voice_note", "Deleted", "audio/wav", 40, std::nullopt, {}});
    add_transcript(uuid(4), "kept words");
    add({uuid(5), "audio", "Waiting", "audio/mp4", 50, bytes("m4a"), {}});
    add({uuid(6), "document", "Exact", "text/plain", 60, bytes(std::string(1'000'000, 'a')), {}});
    add({uuid(7), "document", "Over", "text/plain", 70, bytes(std::string(1'000'001, 'b')), {}});
    add({uuid(8), "audio", "Silent", "audio/mp4", 80, bytes("m4a"), {}});
    exec("INSERT INTO jobs (memory_id, kind, state, created_at, updated_at) VALUES ('" + uuid(8) +
         "', 'transcribe', 'completed', 1, 1)");

    const auto content = [&](int n) { return viewer->memory_view(uuid(n)).at("content"); };
    EXPECT_EQ(content(1).dump(), R"({"kind":"image","needsCodec":false})");
    EXPECT_EQ(content(2).dump(), R"({"kind":"text","text":"plain words","truncated":false})");
    EXPECT_EQ(content(3).dump(), R"({"kind":"text","text":"document words","truncated":false})");

    const Json deleted = viewer->memory_view(uuid(4));
    EXPECT_EQ(deleted.at("content").at("kind"), "media");
    EXPECT_EQ(deleted.at("content").at("playable"), false);
    EXPECT_EQ(deleted.at("transcript").size(), 1u);
    EXPECT_EQ(deleted.at("transcript")[0].at("text"), "kept words");
    EXPECT_TRUE(deleted.at("transcriptState").is_null());

    // No models: the download; models but no program: nothing the user can download.
    const auto transcript_state = [&] {
        return viewer->memory_view(uuid(5)).at("transcriptState");
    };
    EXPECT_EQ(transcript_state(), "needsModel");
    speech_program = false;
    EXPECT_EQ(transcript_state(), "needsModel");
    speech = true;
    EXPECT_EQ(transcript_state(), "unavailable");
    speech_program = true;
    EXPECT_EQ(transcript_state(), "pending");
    EXPECT_EQ(viewer->memory_view(uuid(8)).at("transcriptState"), "noSpeech");

    EXPECT_EQ(content(6).at("truncated"), false);
    EXPECT_EQ(content(6).at("text").get<std::string>().size(), 1'000'000u);
    EXPECT_EQ(content(7).at("truncated"), true);
    EXPECT_EQ(content(7).at("text").get<std::string>().size(), 1'000'000u);

    // The whole record, in its order; no bookmark: the original is not available.
    const Json fake = viewer->memory_view(uuid(2));
    std::vector<std::string> keys;
    for (const auto& [key, value] : fake.items()) keys.push_back(key);
    EXPECT_EQ(keys, (std::vector<std::string>{"state", "id", "sourceType", "title", "application",
                                              "capturedAt", "takenAt", "place", "byteSize",
                                              "content", "imageText", "originalAvailable",
                                              "transcript", "transcriptState", "quickLook"}));
    EXPECT_EQ(fake.at("byteSize"), 11);
    EXPECT_EQ(fake.at("originalAvailable"), false);
    EXPECT_EQ(fake.at("quickLook"), true);
}

TEST_F(ViewerTest, OriginalAvailableFollowsTheBookmarkedFile) {
    const fs::path file = with_file(1, "notes.txt", "my notes");
    EXPECT_EQ(viewer->memory_view(uuid(1)).at("originalAvailable"), true);
    fs::rename(file, home / "moved.txt");
    const Json moved = viewer->memory_view(uuid(1));
    EXPECT_EQ(moved.at("originalAvailable"), false);
    EXPECT_EQ(moved.at("content").at("text"), "my notes");  // from the stored copy
}

TEST_F(ViewerTest, ExportMemoryWritesTheOriginalsBytes) {
    const std::string content(3 << 20, 'q');
    add({uuid(1), "document", "Plan: v2?", "application/pdf", 1, bytes("%PDF-" + content), {}});
    const fs::path target = home / "chosen.pdf";
    std::ofstream(target) << "old content that is longer than nothing";

    ui->choice = {app::SaveChoice::Kind::Cancelled, {}};
    EXPECT_EQ(viewer->export_memory(uuid(1))["state"], "cancelled");
    EXPECT_EQ(audit_rows("memory_exported"), 0);

    ui->choice = {app::SaveChoice::Kind::Chosen, target};
    EXPECT_EQ(viewer->export_memory(uuid(1))["state"], "saved");
    EXPECT_EQ(base::sha256_hex(bytes(read_text(target))),
              base::sha256_hex(bytes("%PDF-" + content)));
    EXPECT_EQ(audit_rows("memory_exported"), 1);
    for (const auto& entry : fs::directory_iterator(home.path()))
        EXPECT_FALSE(entry.path().filename().string().ends_with(".part")) << entry.path();
    EXPECT_EQ(ui->proposals, (std::vector<std::string>{"Plan- v2-", "Plan- v2-"}));

    ui->choice = {app::SaveChoice::Kind::NotAPath, {}};
    EXPECT_EQ(viewer->export_memory(uuid(1))["state"], "failed");
    EXPECT_EQ(viewer->export_memory(uuid(2))["state"], "failed");  // no such memory

    // Kept only through a bookmark whose file is gone: nothing written.
    const fs::path linked = home / "linked.pdf";
    std::ofstream(linked) << "x";
    auto bookmark = files->make_bookmark(linked.string());
    add({uuid(3),
         "document",
         "a/b\\Linked",
         "application/pdf",
         2,
         std::nullopt,
         {},
         std::nullopt,
         std::nullopt,
         std::nullopt,
         *bookmark});
    fs::remove(linked);
    const fs::path second = home / "second.pdf";
    ui->choice = {app::SaveChoice::Kind::Chosen, second};
    EXPECT_EQ(viewer->export_memory(uuid(3))["state"], "unavailable");
    EXPECT_FALSE(fs::exists(second));
    EXPECT_EQ(ui->proposals.back(), "Linked");
}

// The chosen file is the user's: exported through a link into the file it names, with that
// file's mode, beside a file named like a temporary that stays as it is; a new file gets the
// mode any program gives it.
TEST_F(ViewerTest, ExportMemoryKeepsTheUsersFilesAsTheyAre) {
    add({uuid(1), "document", "Plan", "application/pdf", 1, bytes("%PDF-plan"), {}});
    fs::create_directory(home / "real");
    std::ofstream(home / "real" / "plan.pdf") << "old";
    fs::permissions(home / "real" / "plan.pdf", static_cast<fs::perms>(0640));
    fs::create_symlink("real/plan.pdf", home / "plan.pdf");
    std::ofstream(home / "plan.pdf.new") << "the user's own file";
    const mode_t old_mask = ::umask(022);

    ui->choice = {app::SaveChoice::Kind::Chosen, home / "plan.pdf"};
    EXPECT_EQ(viewer->export_memory(uuid(1))["state"], "saved");
    ui->choice = {app::SaveChoice::Kind::Chosen, home / "fresh.pdf"};
    EXPECT_EQ(viewer->export_memory(uuid(1))["state"], "saved");
    ::umask(old_mask);

    EXPECT_TRUE(fs::is_symlink(home / "plan.pdf"));
    EXPECT_EQ(read_text(home / "real" / "plan.pdf"), "%PDF-plan");
    EXPECT_EQ(fs::status(home / "real" / "plan.pdf").permissions(), static_cast<fs::perms>(0640));
    EXPECT_EQ(read_text(home / "plan.pdf.new"), "the user's own file");
    EXPECT_EQ(read_text(home / "fresh.pdf"), "%PDF-plan");
    EXPECT_EQ(fs::status(home / "fresh.pdf").permissions(), static_cast<fs::perms>(0644));
    for (const auto& entry : fs::directory_iterator(home.path()))
        EXPECT_FALSE(entry.path().filename().string().starts_with(".fennu-")) << entry.path();
}

// A name that was free when the user chose it and is taken while the copy is written stays as
// it is: the copy takes the first free variant of the name.
TEST_F(ViewerTest, ExportMemoryNeverReplacesANameTakenMeanwhile) {
    add({uuid(1), "document", "Plan", "application/pdf", 1, bytes("%PDF-plan"), {}});
    ui->choice = {app::SaveChoice::Kind::Chosen, home / "plan.pdf"};
    env.before(base::testing::FaultOp::CreateNew,
               [this] { std::ofstream(home / "plan.pdf") << "synced in meanwhile"; });
    EXPECT_EQ(viewer->export_memory(uuid(1))["state"], "saved");
    EXPECT_EQ(read_text(home / "plan.pdf"), "synced in meanwhile");
    EXPECT_EQ(read_text(home / "plan (2).pdf"), "%PDF-plan");
    // Chosen while it was there: the user agreed to replace it.
    EXPECT_EQ(viewer->export_memory(uuid(1))["state"], "saved");
    EXPECT_EQ(read_text(home / "plan.pdf"), "%PDF-plan");
}

// A file written in place (it has other hard links) that fails part-way may hold part of each
// version: the answer names it and where the whole copy is, and the next export that succeeds
// removes that copy.
TEST_F(ViewerTest, ExportMemoryNamesTheWholeCopyOfAPartWrittenFile) {
    add({uuid(1),
         "document",
         "Plan",
         "application/pdf",
         1,
         bytes("%PDF-" + std::string(4096, 'p')),
         {}});
    std::ofstream(home / "plan.pdf") << "the old plan";
    fs::create_hard_link(home / "plan.pdf", home / "also.pdf");
    ui->choice = {app::SaveChoice::Kind::Chosen, home / "plan.pdf"};
    env.fail(base::testing::FaultOp::Write, EIO, 1);  // the hidden copy is written past the Env
    Json failed = viewer->export_memory(uuid(1));
    EXPECT_EQ(failed["state"], "failed");
    EXPECT_EQ(failed["name"], "plan.pdf");
    ASSERT_TRUE(failed.contains("kept")) << failed.dump();
    const fs::path kept = failed["kept"].get<std::string>();
    EXPECT_EQ(kept.parent_path(), home.path());
    EXPECT_TRUE(kept.filename().string().starts_with(".fennu-"));
    EXPECT_EQ(read_text(kept), "%PDF-" + std::string(4096, 'p'));

    EXPECT_EQ(viewer->export_memory(uuid(1)).dump(), R"({"state":"saved"})");
    EXPECT_EQ(read_text(home / "also.pdf"), "%PDF-" + std::string(4096, 'p'));
    EXPECT_FALSE(fs::exists(kept));
}

// "Save a copy" onto a disk without room for it says the disk is full; nothing is left there.
TEST_F(ViewerTest, ExportMemoryOntoAFullDiskSaysSo) {
    base::testing::TempDir disks;
    base::testing::SmallDisk disk(disks / "disk", "16m");
    if (!disk.mounted()) GTEST_SKIP() << "mounting a tmpfs needs root";
    add({uuid(1), "document", "Plan", "application/pdf", 1, bytes(std::string(4u << 20, 'p')), {}});
    ASSERT_TRUE(disk.leave_free(1u << 20));
    ui->choice = {app::SaveChoice::Kind::Chosen, disks / "disk" / "plan.pdf"};
    EXPECT_EQ(viewer->export_memory(uuid(1)).dump(), R"({"state":"failed","reason":"diskFull"})");
    std::vector<fs::path> left;
    for (const auto& entry : fs::directory_iterator(disks / "disk"))
        if (entry.path().filename() != "filler") left.push_back(entry.path());
    EXPECT_TRUE(left.empty()) << left.front();

    // Any other failure is no full disk.
    env.fail(base::testing::FaultOp::CreateNew, EACCES);
    ui->choice = {app::SaveChoice::Kind::Chosen, home / "plan.pdf"};
    EXPECT_EQ(viewer->export_memory(uuid(1)).dump(), R"({"state":"failed"})");
}

TEST_F(ViewerTest, OpenOriginalFallsBackToAPrivateCopy) {
    const fs::path file = with_file(1, "Budget.txt", "numbers");
    EXPECT_EQ(viewer->open_original(uuid(1)), "done");
    ASSERT_EQ(launcher->opened.size(), 1u);
    EXPECT_EQ(launcher->opened[0], "file://" + file.string());
    EXPECT_TRUE(copy_folders(kOpenCopies).empty());

    EXPECT_EQ(viewer->show_original(uuid(1)), "done");
    EXPECT_EQ(launcher->shown.size(), 1u);

    fs::rename(file, home / "elsewhere.txt");
    EXPECT_EQ(viewer->show_original(uuid(1)), "missing");
    EXPECT_EQ(viewer->open_original(uuid(1)), "openedCopy");
    EXPECT_EQ(viewer->open_original(uuid(1)), "openedCopy");
    const auto folders = copy_folders(kOpenCopies);
    ASSERT_EQ(folders.size(), 1u);  // opened again, the live copy is reused
    EXPECT_EQ(mode_of(temp / std::string(kOpenCopies)), 0700);
    for (const fs::path& folder : folders) {
        EXPECT_EQ(mode_of(folder), 0700);
        EXPECT_TRUE(base::is_uuid(folder.filename().string()));
        const fs::path copy = folder / "Budget.txt";
        EXPECT_EQ(mode_of(copy), 0600);
        EXPECT_EQ(read_text(copy), "numbers");
    }
    ASSERT_EQ(launcher->opened.size(), 3u);
    EXPECT_TRUE(launcher->opened[1].starts_with("file://" + temp.path().string()));
    EXPECT_EQ(launcher->opened[2], launcher->opened[1]);
    EXPECT_EQ(audit_rows("memory_opened_copy"), 2);

    // Only a stored copy: show answers missing and reveals nothing.
    add({uuid(2),
         "document",
         std::nullopt,
         "application/x-sh",
         3,
         bytes("#!/bin/sh\nrm -rf ~"),
         {}});
    const std::size_t shown = launcher->shown.size();
    EXPECT_EQ(viewer->show_original(uuid(2)), "missing");
    EXPECT_EQ(launcher->shown.size(), shown);
    // An untitled copy of a type we cannot name opens as plain bytes, not as a program.
    EXPECT_EQ(viewer->open_original(uuid(2)), "openedCopy");
    EXPECT_TRUE(launcher->opened.back().ends_with("/Fennu%20export.bin"));

    // Neither file nor copy.
    add({uuid(3), "document", "Gone", "text/plain", 4, std::nullopt, {}});
    EXPECT_EQ(viewer->open_original(uuid(3)), "missing");
}

TEST_F(ViewerTest, AFailingLauncherRemovesTheCopy) {
    add({uuid(1), "document", "Secret plan.txt", "text/plain", 1, bytes("plaintext"), {}});
    launcher->succeed = false;
    EXPECT_EQ(viewer->open_original(uuid(1)), "failed");
    EXPECT_EQ(launcher->opened.size(), 1u);
    EXPECT_TRUE(copy_folders(kOpenCopies).empty());
}

// The runtime folder is memory, often small: an original larger than it is opened and previewed
// from a copy in the private cache folder; where neither has room, the answer says so and no part
// of a copy is left in either.
TEST_F(ViewerTest, ACopyTheRuntimeFolderCannotHoldIsMadeInTheCache) {
    base::testing::TempDir disks;
    // The room left free on each (16 MiB) counts: the large original fits neither in the memory
    // folder's 20 MiB with it, the small one does.
    base::testing::SmallDisk runtime(disks / "runtime", "20m");
    base::testing::SmallDisk cache_disk(disks / "cache", "32m");
    if (!runtime.mounted() || !cache_disk.mounted()) GTEST_SKIP() << "mounting a tmpfs needs root";
    runtime_at = disks / "runtime";
    cache_at = disks / "cache";
    const std::string big(6u << 20, 'v');
    add({uuid(1), "video", "Holiday", "video/mp4", 1, bytes(big), {}});
    add({uuid(2), "document", "Small.txt", "text/plain", 2, bytes("small"), {}});
    add({uuid(3), "video", "Trip", "video/mp4", 3, bytes(big), {}});
    auto folders = [](const fs::path& base, std::string_view group) {
        std::vector<fs::path> out;
        std::error_code ignored;
        for (const auto& e : fs::directory_iterator(base / std::string(group), ignored))
            out.push_back(e.path());
        return out;
    };

    EXPECT_EQ(viewer->open_original(uuid(1)), "openedCopy");
    auto opened = folders(cache_at, kOpenCopies);
    ASSERT_EQ(opened.size(), 1u);
    EXPECT_EQ(mode_of(cache_at / std::string(kOpenCopies)), 0700);
    EXPECT_EQ(mode_of(opened[0]), 0700);
    EXPECT_EQ(mode_of(opened[0] / "Holiday.mp4"), 0600);
    EXPECT_TRUE(read_text(opened[0] / "Holiday.mp4") == big);
    EXPECT_TRUE(folders(runtime_at, kOpenCopies).empty());
    EXPECT_TRUE(launcher->opened.back().starts_with("file://" + cache_at.string()));
    EXPECT_TRUE(launcher->opened.back().ends_with("/Holiday.mp4"));
    // What fits stays in the runtime folder.
    EXPECT_EQ(viewer->open_original(uuid(2)), "openedCopy");
    EXPECT_EQ(folders(runtime_at, kOpenCopies).size(), 1u);

    EXPECT_EQ(viewer->quick_look(uuid(1)), "shown");
    auto previewed = folders(cache_at, kPreviewCopies);
    ASSERT_EQ(previewed.size(), 1u);
    EXPECT_EQ(std::get<std::string>(preview->items.back()),
              (previewed[0] / "Holiday.mp4").string());
    preview->close();
    EXPECT_TRUE(folders(cache_at, kPreviewCopies).empty());

    // Neither folder has room: said plainly, nothing left behind.
    ASSERT_TRUE(cache_disk.leave_free(2u << 20));
    EXPECT_EQ(viewer->open_original(uuid(3)), "noRoom");
    EXPECT_EQ(viewer->quick_look(uuid(1)), "noRoom");
    EXPECT_EQ(folders(cache_at, kOpenCopies).size(), 1u);  // the first copy only
    EXPECT_TRUE(folders(cache_at, kPreviewCopies).empty());
    EXPECT_EQ(folders(runtime_at, kOpenCopies).size(), 1u);
    EXPECT_TRUE(folders(runtime_at, kPreviewCopies).empty());
}

// A copy can be made again: it never takes the room the library holds back for forgetting nor
// the headroom new content needs, on whichever disk it would be made.
TEST_F(ViewerTest, ACopyLeavesTheLibrarysReserveFree) {
    base::testing::TempDir disks;
    base::testing::SmallDisk disk(disks / "disk", "48m");
    if (!disk.mounted()) GTEST_SKIP() << "mounting a tmpfs needs root";
    runtime_at = cache_at = disks / "disk";
    const uint64_t size = 6u << 20;
    add({uuid(1), "video", "Holiday", "video/mp4", 1, bytes(std::string(size, 'v')), {}});

    // With the copy, less than the reserve and the headroom would be left: refused, nothing left.
    ASSERT_TRUE(disk.leave_free(size + kCopyHeadroomBytes - (2u << 20)));
    EXPECT_EQ(viewer->open_original(uuid(1)), "noRoom");
    EXPECT_EQ(viewer->quick_look(uuid(1)), "noRoom");
    EXPECT_TRUE(copy_folders(kOpenCopies).empty());
    EXPECT_TRUE(copy_folders(kPreviewCopies).empty());

    ASSERT_TRUE(disk.leave_free(size + kCopyHeadroomBytes + (2u << 20)));
    EXPECT_EQ(viewer->open_original(uuid(1)), "openedCopy");
    EXPECT_EQ(copy_folders(kOpenCopies).size(), 1u);
    EXPECT_GE(disk.free(), kCopyHeadroomBytes);
}

// Opening a memory again reuses its live copy, however often; a copy changed or removed since is
// not handed out as the memory. The copies stay within their bound, the least recently opened
// going first of those still as written, and all go when the library lets them go.
TEST_F(ViewerTest, OpenedCopiesAreReusedAndBounded) {
    open_copies = std::make_shared<OpenCopies>(OpenCopyLimits{.count = 3, .bytes = 1u << 20});
    viewer = make();
    for (int n = 1; n <= 5; ++n)
        add({uuid(n),
             "document",
             "Doc " + std::to_string(n) + ".txt",
             "text/plain",
             n,
             bytes("body " + std::to_string(n)),
             {}});
    auto copies = [this] { return open_copy_names(); };

    for (int i = 0; i < 19; ++i) ASSERT_EQ(viewer->open_original(uuid(1)), "openedCopy");
    EXPECT_EQ(copies(), (std::multiset<std::string>{"Doc 1.txt"}));
    EXPECT_EQ(std::set<std::string>(launcher->opened.begin(), launcher->opened.end()).size(), 1u);
    EXPECT_EQ(audit_rows("memory_opened_copy"), 19);

    // Changed in the program it was opened in: a new copy; the changed one stays.
    const fs::path first = copy_folders(kOpenCopies).front() / "Doc 1.txt";
    std::ofstream(first, std::ios::app) << " edited";
    EXPECT_EQ(viewer->open_original(uuid(1)), "openedCopy");
    EXPECT_EQ(copies(), (std::multiset<std::string>{"Doc 1.txt", "Doc 1.txt"}));
    EXPECT_EQ(read_text(first), "body 1 edited");
    EXPECT_NE(launcher->opened.back(), launcher->opened.front());
    // Removed by someone else: made again.
    for (const fs::path& folder : copy_folders(kOpenCopies))
        if (folder != first.parent_path()) fs::remove(folder / "Doc 1.txt");
    EXPECT_EQ(viewer->open_original(uuid(1)), "openedCopy");
    EXPECT_EQ(copies(), (std::multiset<std::string>{"Doc 1.txt", "Doc 1.txt"}));

    // Past the bound of three the oldest as written go: the removed one's folder, then the copy
    // made again; the edited copy stays.
    EXPECT_EQ(viewer->open_original(uuid(2)), "openedCopy");
    EXPECT_EQ(viewer->open_original(uuid(3)), "openedCopy");
    EXPECT_EQ(copies(), (std::multiset<std::string>{"Doc 1.txt", "Doc 2.txt", "Doc 3.txt"}));
    EXPECT_EQ(read_text(first), "body 1 edited");
    // Opened again, a copy is the newest: the least recently opened goes next.
    EXPECT_EQ(viewer->open_original(uuid(2)), "openedCopy");
    EXPECT_EQ(viewer->open_original(uuid(4)), "openedCopy");
    EXPECT_EQ(copies(), (std::multiset<std::string>{"Doc 1.txt", "Doc 2.txt", "Doc 4.txt"}));

    // A bound in bytes: a copy larger than it alone stays, as the newest, beside the edited one.
    add({uuid(6), "document", "Large.txt", "text/plain", 6, bytes(std::string(2u << 20, 'l')), {}});
    EXPECT_EQ(viewer->open_original(uuid(6)), "openedCopy");
    EXPECT_EQ(copies(), (std::multiset<std::string>{"Doc 1.txt", "Large.txt"}));
    EXPECT_EQ(viewer->open_original(uuid(5)), "openedCopy");
    EXPECT_EQ(copies(), (std::multiset<std::string>{"Doc 1.txt", "Doc 5.txt"}));

    // A forgotten memory or a removed watched folder lets every copy go, the edited one too; the
    // next open makes one.
    open_copies->remove_all();
    EXPECT_TRUE(copy_folders(kOpenCopies).empty());
    EXPECT_EQ(viewer->open_original(uuid(5)), "openedCopy");
    EXPECT_EQ(copies(), (std::multiset<std::string>{"Doc 5.txt"}));
}

// A copy the user edited and saved, or saved another file beside, is their work: however many
// copies are opened after it, the bound never deletes it (the page promises it goes at quit). It
// counts at the size it has now, so the copies as written make room for it.
TEST_F(ViewerTest, AnEditedOpenedCopyOutlivesTheBound) {
    open_copies = std::make_shared<OpenCopies>(OpenCopyLimits{.count = 3, .bytes = 1u << 20});
    viewer = make();
    for (int n = 1; n <= 8; ++n)
        add({uuid(n),
             "document",
             "Doc " + std::to_string(n) + ".txt",
             "text/plain",
             n,
             bytes("body " + std::to_string(n)),
             {}});
    auto copies = [this] { return open_copy_names(); };

    ASSERT_EQ(viewer->open_original(uuid(1)), "openedCopy");
    const fs::path edited = copy_folders(kOpenCopies).front() / "Doc 1.txt";
    std::ofstream(edited, std::ios::app) << " edited";
    for (int n = 2; n <= 6; ++n) ASSERT_EQ(viewer->open_original(uuid(n)), "openedCopy");
    EXPECT_EQ(read_text(edited), "body 1 edited");
    EXPECT_EQ(copies(), (std::multiset<std::string>{"Doc 1.txt", "Doc 5.txt", "Doc 6.txt"}));

    // Another file saved beside an unchanged copy keeps its folder too.
    fs::path beside;
    for (const fs::path& folder : copy_folders(kOpenCopies))
        if (fs::exists(folder / "Doc 5.txt")) beside = folder / "Doc 5 notes.txt";
    ASSERT_FALSE(beside.empty());
    std::ofstream(beside) << "my notes";
    for (int n = 7; n <= 8; ++n) ASSERT_EQ(viewer->open_original(uuid(n)), "openedCopy");
    EXPECT_EQ(read_text(beside), "my notes");
    EXPECT_EQ(copies(), (std::multiset<std::string>{"Doc 1.txt", "Doc 5.txt", "Doc 5 notes.txt",
                                                    "Doc 8.txt"}));

    // Every copy goes together, the user's ones too, as the page says.
    open_copies->remove_all();
    EXPECT_TRUE(copy_folders(kOpenCopies).empty());

    // Grown in its program, a copy counts at its new size: the copies as written go sooner.
    open_copies = std::make_shared<OpenCopies>(OpenCopyLimits{.count = 16, .bytes = 1u << 20});
    viewer = make();
    const std::string body(200u << 10, 'b');
    add({uuid(9), "document", "Big 1.txt", "text/plain", 9, bytes(body), {}});
    add({uuid(10), "document", "Big 2.txt", "text/plain", 10, bytes(body), {}});
    ASSERT_EQ(viewer->open_original(uuid(1)), "openedCopy");
    const fs::path grown = copy_folders(kOpenCopies).front() / "Doc 1.txt";
    std::ofstream(grown, std::ios::app) << std::string(700u << 10, 'g');
    ASSERT_EQ(viewer->open_original(uuid(9)), "openedCopy");
    EXPECT_EQ(copies(), (std::multiset<std::string>{"Doc 1.txt", "Big 1.txt"}));
    ASSERT_EQ(viewer->open_original(uuid(10)), "openedCopy");
    EXPECT_EQ(copies(), (std::multiset<std::string>{"Doc 1.txt", "Big 2.txt"}));
    EXPECT_EQ(fs::file_size(grown), 6u + (700u << 10));
}

// A program that writes to its copy as it opens it has changed the memory's copy: opened again,
// the memory gets a copy as it is. A copy made while every copy was let go (a Forget at that
// moment) does not outlive it.
TEST_F(ViewerTest, AnOpenedCopyIsReusedOnlyAsWrittenAndGoesWithAForgetMeanwhile) {
    open_copies = std::make_shared<OpenCopies>();
    viewer = make();
    add({uuid(1), "document", "Plan.txt", "text/plain", 1, bytes("the plan"), {}});
    add({uuid(2), "document", "Memo.txt", "text/plain", 2, bytes("the memo"), {}});
    auto copy_files = [this] {
        std::vector<fs::path> files;
        for (const fs::path& folder : copy_folders(kOpenCopies))
            for (const auto& entry : fs::directory_iterator(folder)) files.push_back(entry.path());
        return files;
    };

    launcher->on_open = [&](const std::string&) {
        for (const fs::path& file : copy_files()) std::ofstream(file, std::ios::app) << " edited";
    };
    ASSERT_EQ(viewer->open_original(uuid(1)), "openedCopy");
    launcher->on_open = {};
    ASSERT_EQ(viewer->open_original(uuid(1)), "openedCopy");
    ASSERT_EQ(launcher->opened.size(), 2u);
    EXPECT_NE(launcher->opened[1], launcher->opened[0]) << "the edited copy handed out again";
    std::multiset<std::string> texts;
    for (const fs::path& file : copy_files()) texts.insert(read_text(file));
    EXPECT_EQ(texts, (std::multiset<std::string>{"the plan edited", "the plan"}));

    open_copies->remove_all();
    launcher->on_open = [&](const std::string&) { open_copies->remove_all(); };
    EXPECT_EQ(viewer->open_original(uuid(2)), "openedCopy");
    launcher->on_open = {};
    EXPECT_TRUE(copy_files().empty()) << "a copy outlived the letting go of every copy";
}

TEST_F(ViewerTest, PreviewCopiesLiveAsLongAsTheirPreview) {
    add({uuid(1), "document", "A.txt", "text/plain", 1, bytes("first"), {}});
    add({uuid(2), "document", "B.txt", "text/plain", 2, bytes("second"), {}});
    EXPECT_FALSE(viewer->quick_look_showing());

    EXPECT_EQ(viewer->quick_look(uuid(1)), "shown");
    auto a_folders = copy_folders(kPreviewCopies);
    ASSERT_EQ(a_folders.size(), 1u);
    EXPECT_EQ(read_text(a_folders[0] / "A.txt"), "first");
    EXPECT_EQ(mode_of(a_folders[0] / "A.txt"), 0600);

    // B replaces A: A's copy goes.
    EXPECT_EQ(viewer->quick_look(uuid(2)), "shown");
    auto b_folders = copy_folders(kPreviewCopies);
    ASSERT_EQ(b_folders.size(), 1u);
    EXPECT_NE(b_folders[0], a_folders[0]);
    EXPECT_TRUE(viewer->quick_look_showing());

    // Asking again for B closes it.
    EXPECT_EQ(viewer->quick_look(uuid(2)), "closed");
    EXPECT_TRUE(copy_folders(kPreviewCopies).empty());
    EXPECT_FALSE(viewer->quick_look_showing());
    const int closes = preview->closes;
    viewer->close_quick_look();  // nothing showing: nothing posted
    EXPECT_EQ(preview->closes, closes);

    // Closed by the user: the same memory shows again rather than toggling off.
    EXPECT_EQ(viewer->quick_look(uuid(1)), "shown");
    preview->close();
    EXPECT_EQ(viewer->quick_look(uuid(1)), "shown");
    EXPECT_EQ(audit_rows("memory_opened_copy"), 4);

    // A reachable file is previewed in place: no copy, no audit row.
    const fs::path file = with_file(3, "C.txt", "third");
    EXPECT_EQ(viewer->quick_look(uuid(3)), "shown");
    EXPECT_TRUE(std::holds_alternative<platform::Bookmark>(preview->items.back()));
    EXPECT_TRUE(copy_folders(kPreviewCopies).empty());
    EXPECT_EQ(audit_rows("memory_opened_copy"), 4);

    add({uuid(4), "document", "Nothing", "text/plain", 4, std::nullopt, {}});
    EXPECT_EQ(viewer->quick_look(uuid(4)), "missing");
}

TEST_F(ViewerTest, ARefusedPreviewLeavesTheShowingOneRecorded) {
    add({uuid(1), "document", "A.txt", "text/plain", 1, bytes("first"), {}});
    add({uuid(2), "document", "B.txt", "text/plain", 2, bytes("second"), {}});
    EXPECT_EQ(viewer->quick_look(uuid(1)), "shown");
    preview->refuse = true;
    EXPECT_EQ(viewer->quick_look(uuid(2)), "failed");
    preview->refuse = false;
    // A is still on screen: asking for it again closes it, and B's copy is gone.
    EXPECT_TRUE(viewer->quick_look_showing());
    EXPECT_EQ(copy_folders(kPreviewCopies).size(), 1u);
    EXPECT_EQ(viewer->quick_look(uuid(1)), "closed");
    EXPECT_FALSE(viewer->quick_look_showing());

    // Refused with nothing showing: nothing is recorded.
    preview->refuse = true;
    EXPECT_EQ(viewer->quick_look(uuid(2)), "failed");
    EXPECT_FALSE(viewer->quick_look_showing());
    EXPECT_TRUE(copy_folders(kPreviewCopies).empty());
}

TEST_F(ViewerTest, SafeCopyNames) {
    const std::vector<std::tuple<std::string, std::optional<std::string>, std::string, std::string>>
        cases = {
            {"Report.pdf", "application/pdf", "document", "Report.pdf"},
            {"Report", "application/pdf", "document", "Report.pdf"},
            {"run.sh", "application/pdf", "document", "run.sh.pdf"},
            {"launcher.desktop", std::nullopt, "document", "launcher.desktop.bin"},
            {"Shot", std::nullopt, "screenshot", "Shot.png"},
            {"REPORT.PDF", "application/pdf", "document", "REPORT.PDF"},
        };
    for (const auto& [stem, mime, type, expected] : cases)
        EXPECT_EQ(safe_copy_name(stem, mime, type), expected) << stem;
}

}  // namespace
}  // namespace fennu::desktop::viewer
