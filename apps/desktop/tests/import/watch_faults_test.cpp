// The folder watcher over the platform's real file access, a real folder and the real extraction
// helper: nothing a user put in a watched folder is lost or left behind by a removal, a keep-copy
// switch, a failed import or a changed file.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "fennu/base/testing/environment.hpp"
#include "fennu/core/settings.hpp"
#include "fennu/platform/file_access.hpp"
#include "fennu/platform/system_services.hpp"
#include "import/commands.hpp"
#include "import/import_fixture.hpp"
#include "import/watcher.hpp"
#include "start/temporary_copies.hpp"

namespace fennu::desktop::import {
namespace {

namespace fs = std::filesystem;
using testing::tiny_wav;

class NoLauncher final : public platform::DesktopLauncher {
  public:
    bool open_uri(const std::string&) override { return false; }
    bool show_item(const std::string&) override { return false; }
};

// The real helper, given no time at all: every document it is asked for times out.
std::unique_ptr<core::DocumentExtractor> impatient_extractor() {
    return extract::helper_document_extractor(
        {.path = FENNU_EXTRACT_PATH, .timeout = std::chrono::nanoseconds(1)});
}

std::string rtf(std::string_view words) {
    return "{\\rtf1\\ansi{\\fonttbl\\f0\\fswiss Helvetica;}\\f0\\pard " + std::string(words) +
           "\\par}";
}

class WatchFaults : public ::testing::Test, public testing::ImportFixture {
  protected:
    WatchFaults() {
        seams.files = std::make_shared<platform::LinuxFileAccess>(std::make_shared<NoLauncher>());
        seams.document_extractor = [this] {
            return impatient ? impatient_extractor()
                             : extract::document_extractor(FENNU_EXTRACT_PATH);
        };
        seams.before_open = [this](const std::string& relative) {
            ++opened[relative];
            if (on_open) on_open(relative);
        };
    }

    int64_t memories() { return count("SELECT count(*) FROM memories"); }
    int64_t copies() { return count("SELECT count(*) FROM memories WHERE stored_copy = 1"); }
    // Memories that no watched file stands for: nothing could ever remove them.
    int64_t orphans() {
        return count(
            "SELECT count(*) FROM memories AS m WHERE NOT EXISTS "
            "(SELECT 1 FROM watched_files AS f WHERE f.memory_id = m.id)");
    }
    std::string memory_of(const std::string& path) {
        auto access = app.state->lock_library();
        auto stmt = (**access)->conn().prepare(
            "SELECT ifnull(memory_id, '') FROM watched_files WHERE path = ?1");
        stmt->bind(1, path);
        return stmt->step().value() ? stmt->column_text(0) : "no row";
    }
    void tombstone(const std::string& id) {
        auto access = app.state->lock_library();
        ASSERT_TRUE(
            core::set_setting(**(*access), std::string(core::kWatchRemovingPrefix) + id, "1"));
    }

    bool impatient = false;
    std::map<std::string, int> opened;
    std::function<void(const std::string&)> on_open;
};

TEST_F(WatchFaults, AFolderRemovedDuringAPassLeavesNoMemoryBehind) {
    const std::string id = watch();
    for (const char* name : {"a.txt", "b.txt", "c.txt"})
        write(name, std::string("words of ") + name);
    std::jthread removal;
    on_open = [&](const std::string&) {
        if (removal.joinable()) return;
        // The user removes the folder while the pass is taking its first file in.
        tombstone(id);
        removal = std::jthread(
            [&](std::stop_token stop) { finish_folder_removal(*app.state, seams, id, stop); });
        while (seams.scans->waiting() == 0 && count("SELECT count(*) FROM watched_folders") > 0)
            std::this_thread::yield();
    };
    pass();
    removal.join();
    EXPECT_EQ(count("SELECT count(*) FROM watched_folders"), 0);
    EXPECT_EQ(count("SELECT count(*) FROM watched_files"), 0);
    EXPECT_EQ(memories(), 0);
    EXPECT_EQ(opened.size(), 1u);  // the pass stopped before the next file

    // A pass that listed the folder before its removal leaves it alone.
    EXPECT_FALSE(seams.scans->begin_scan(id));
}

TEST_F(WatchFaults, AFailedCopyOfAnUnchangedFileKeepsItsMemory) {
    const std::string id = watch();
    write("ledger.rtf", rtf("harbour ledger"));
    pass();
    const std::string memory = memory_of("ledger.rtf");
    ASSERT_EQ(memory.size(), 36u);
    ASSERT_EQ(copies(), 0);

    // Keep-copy on: the file is read again for its copy, and that read keeps timing out.
    {
        auto access = app.state->lock_library();
        ASSERT_TRUE(core::set_watched_folder_keep_copy(**(*access), id, true));
    }
    impatient = true;
    for (int i = 0; i < kWatchedImportTries + 1; ++i) pass();
    EXPECT_EQ(opened["ledger.rtf"], 1 + kWatchedImportTries);  // then left until it changes
    EXPECT_EQ(memory_of("ledger.rtf"), memory);
    EXPECT_EQ(memories(), 1);

    // Deleting the file still takes its memory with it.
    fs::remove(root() / "ledger.rtf");
    pass();
    EXPECT_EQ(memories(), 0);
}

TEST_F(WatchFaults, MediaOverTheCopyLimitIsNotReadAgainForACopy) {
    seams.media_limits.largest_copy = 1000;
    watch(/*keep_copy=*/true);
    write("tone.wav", tiny_wav());
    pass();
    ASSERT_EQ(memory_of("tone.wav").size(), 36u);
    EXPECT_EQ(copies(), 0);  // over the limit: read in place
    pass();
    pass();
    EXPECT_EQ(opened["tone.wav"], 1);
}

TEST_F(WatchFaults, AChangedFileTakesTheOpenChatsSourcesToItsNewMemory) {
    watch();
    write("notes.txt", "first version");
    pass();
    const std::string first = memory_of("notes.txt");
    std::vector<std::pair<std::string, std::string>> relinked;
    seams.relink_sources = [&](const std::string& old_id, const std::string& new_id) {
        // Before the old memory goes, so the chat never sees it forgotten.
        EXPECT_EQ(count("SELECT count(*) FROM memories WHERE id = '" + old_id + "'"), 1);
        relinked.emplace_back(old_id, new_id);
    };
    write("notes.txt", "second version, longer");
    pass();
    const std::string second = memory_of("notes.txt");
    ASSERT_NE(second, first);
    EXPECT_EQ(relinked, (std::vector<std::pair<std::string, std::string>>{{first, second}}));
}

TEST_F(WatchFaults, TheEndOfARemovalRemovesOpenCopiesAtBackgroundPriority) {
    const std::string id = watch();
    write("a.txt", "alpha words");
    pass();
    base::testing::TempDir temp;
    base::testing::ScopedTempBase bases(temp.path());
    const fs::path copies_folder = temp / "fennu" / std::string(app::kOpenCopiesFolder);
    fs::create_directories(copies_folder);
    std::ofstream(copies_folder / "a.txt") << "alpha words";

    seams.remove_open_copies = [] { app::remove_open_copies(); };
    seams.lower_priority = [] { platform::set_utility_qos(); };
    int niceness = 0;
    bool copies_gone = false;
    seams.forget_removed_sources = [&] {
        niceness = ::getpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()));
        copies_gone = !fs::exists(copies_folder);
    };
    tombstone(id);
    std::jthread([&](std::stop_token stop) {
        finish_folder_removal(*app.state, seams, id, stop);
    }).join();
    EXPECT_EQ(memories(), 0);
    EXPECT_TRUE(copies_gone);
    EXPECT_GE(niceness, 10);
}

TEST_F(WatchFaults, KeepCopyTurnedOffDuringAPassLeavesNoCopyBehind) {
    const std::string id = watch(/*keep_copy=*/true);
    write("a.txt", "alpha words");
    write("b.txt", "beta words");
    Watcher watcher(seams);
    on_open = [&](const std::string&) {
        if (opened.size() == 1 && opened.begin()->second == 1) {
            EXPECT_TRUE(set_folder_keep_copy(*app.state, watcher, id, false));
        }
    };
    pass();
    EXPECT_EQ(memories(), 2);
    EXPECT_EQ(copies(), 0);
    EXPECT_EQ(count("SELECT count(*) FROM watched_files WHERE owns_copy = 1"), 0);
    EXPECT_EQ(count("SELECT count(*) FROM assets WHERE role = 'original'"), 0);
}

TEST_F(WatchFaults, AFileWhoseHelperTimedOutIsTriedAgainOnLaterPasses) {
    watch();
    write("ledger.rtf", rtf("harbour ledger"));
    write("damaged.rtf", "not what its name says");  // refused for what it is
    impatient = true;
    pass();
    pass();
    EXPECT_EQ(opened["ledger.rtf"], 2);
    EXPECT_EQ(memory_of("ledger.rtf"), "no row");
    EXPECT_EQ(opened["damaged.rtf"], 1);
    EXPECT_EQ(memory_of("damaged.rtf"), "");

    impatient = false;  // the machine is quiet again
    pass();
    EXPECT_EQ(memory_of("ledger.rtf").size(), 36u);
    EXPECT_EQ(opened["damaged.rtf"], 1);
    EXPECT_EQ(count("SELECT count(*) FROM chunks WHERE text LIKE '%harbour ledger%'"), 1);
}

TEST_F(WatchFaults, AFileThatKeepsTimingOutIsGivenUpOnUntilItChanges) {
    watch();
    write("ledger.rtf", rtf("harbour ledger"));
    impatient = true;
    for (int i = 0; i < kWatchedImportTries + 2; ++i) pass();
    EXPECT_EQ(opened["ledger.rtf"], kWatchedImportTries);
    EXPECT_EQ(memory_of("ledger.rtf"), "");  // recorded without a memory

    impatient = false;
    write("ledger.rtf", rtf("harbour ledger, second page"));
    pass();
    EXPECT_EQ(memory_of("ledger.rtf").size(), 36u);
    EXPECT_EQ(orphans(), 0);
}

}  // namespace
}  // namespace fennu::desktop::import
