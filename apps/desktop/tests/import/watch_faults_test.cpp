// The folder watcher over the platform's real file access, a real folder and the real extraction
// helper: nothing a user put in a watched folder is lost or left behind by a removal, a keep-copy
// switch, a failed import or a changed file.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "fennu/base/testing/environment.hpp"
#include "fennu/core/forget.hpp"
#include "fennu/core/indexing_work.hpp"
#include "fennu/core/kept_chats.hpp"
#include "fennu/core/settings.hpp"
#include "fennu/core/transcripts.hpp"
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

// A kept chat whose one turn cites `memory`; its id.
std::string kept_chat_citing(core::Library& library, const std::string& memory) {
    core::StoredTurn turn;
    turn.question = "what?";
    turn.answer = "This [1].";
    turn.sources.emplace_back(memory, "label", "quoted words");
    return core::create_conversation(library, "what?", std::nullopt, turn).value().value();
}

// A changed file moves the citations of its old memory only when that memory is erased: one the
// user also added by hand, or that a second file in the folder stands for, stays with its
// citations, and forgetting it later wipes the answers that read it.
TEST_F(WatchFaults, AChangedFileMovesCitationsOnlyOffAMemoryThatGoes) {
    write("hand.txt", "added by hand too");
    pickers->files = std::vector<std::string>{(root() / "hand.txt").string()};
    ASSERT_EQ(import_picked_files(*app.state, seams).created, 1u);
    watch();
    write("solo.txt", "read in place only");
    write("twin.txt", "the same words twice");
    write("twin-copy.txt", "the same words twice");
    pass();
    struct Case {
        std::string file;
        bool moves;
        std::string old_memory = {};
        std::string chat = {};
    };
    std::vector<Case> cases = {{"solo.txt", true}, {"hand.txt", false}, {"twin.txt", false}};
    for (Case& c : cases) {
        c.old_memory = memory_of(c.file);
        ASSERT_EQ(c.old_memory.size(), 36u) << c.file;
        auto access = app.state->lock_library();
        c.chat = kept_chat_citing(***access, c.old_memory);
    }
    std::vector<std::pair<std::string, std::string>> noted, relinked;
    seams.note_relink = [&](const std::string& old_id, const std::string& new_id) {
        noted.emplace_back(old_id, new_id);
    };
    seams.relink_sources = [&](const std::string& old_id, const std::string& new_id) {
        // Noted first, under the lock that erased the old memory.
        EXPECT_EQ(noted.size(), relinked.size() + 1);
        relinked.emplace_back(old_id, new_id);
    };
    for (const Case& c : cases) write(c.file, "a new version of " + c.file);
    pass();

    std::vector<std::pair<std::string, std::string>> moved;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        const std::string now = memory_of(c.file);
        ASSERT_EQ(now.size(), 36u);
        ASSERT_NE(now, c.old_memory);
        const std::string cited = c.moves ? now : c.old_memory;
        EXPECT_EQ(count("SELECT count(*) FROM turn_sources WHERE conversation_id = '" + c.chat +
                        "' AND memory_id = '" + cited + "'"),
                  1);
        EXPECT_EQ(count("SELECT count(*) FROM memories WHERE id = '" + c.old_memory + "'"),
                  c.moves ? 0 : 1);
        if (c.moves) moved.emplace_back(c.old_memory, now);
    }
    EXPECT_EQ(noted, moved);
    EXPECT_EQ(relinked, moved);

    // Forgetting a memory that stayed wipes what its chat said from it.
    for (const Case& c : cases) {
        if (c.moves) continue;
        {
            auto access = app.state->lock_library();
            ASSERT_TRUE(core::erase_memory(***access, c.old_memory));
        }
        EXPECT_EQ(count("SELECT forgotten FROM turns WHERE conversation_id = '" + c.chat + "'"), 1)
            << c.file;
        EXPECT_EQ(count("SELECT count(*) FROM turns WHERE answer != '' AND conversation_id = '" +
                        c.chat + "'"),
                  0)
            << c.file;
    }
}

// The user forgets a memory while a keep-copy pass is taking its file in again for the copy:
// the memory stays forgotten, no copy is made, and the file is not read again for it.
TEST_F(WatchFaults, AMemoryForgottenDuringAKeepCopyPassStaysForgotten) {
    const std::string id = watch();
    const auto keep_copy = [&](bool on) {
        auto access = app.state->lock_library();
        ASSERT_TRUE(core::set_watched_folder_keep_copy(***access, id, on));
    };
    const auto forget = [&](const std::string& relative) {
        const std::string memory = memory_of(relative);
        if (memory.size() != 36) return;
        auto access = app.state->lock_library();
        ASSERT_TRUE(core::erase_memory(***access, memory));
    };
    const std::vector<std::string> files = {"notes.txt", "tone.wav"};
    struct Case {
        std::string name;
        bool all_at_first_open;  // else each file's own memory as that file is opened
        std::size_t read;        // files opened by the keep-copy pass
    };
    const Case cases[] = {{"as each file is read", false, 2}, {"before their turn", true, 1}};
    int version = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        keep_copy(false);
        on_open = nullptr;
        write("notes.txt", "notes" + std::string(static_cast<std::size_t>(++version), '.'));
        std::string tone = tiny_wav();
        tone.back() = static_cast<char>(version);  // one sample changed
        write("tone.wav", tone);
        pass();
        ASSERT_EQ(memories(), 2);
        ASSERT_EQ(copies(), 0);

        keep_copy(true);
        opened.clear();
        on_open = [&](const std::string& relative) {
            if (!c.all_at_first_open) return forget(relative);
            if (opened.size() == 1 && opened.begin()->second == 1)
                for (const std::string& f : files) forget(f);
        };
        pass();
        std::size_t read = 0;
        for (const auto& [file, times] : opened) read += static_cast<std::size_t>(times);
        EXPECT_EQ(read, c.read);
        EXPECT_EQ(memories(), 0);
        EXPECT_EQ(count("SELECT count(*) FROM assets WHERE role = 'original'"), 0);
        for (const std::string& f : files) EXPECT_EQ(memory_of(f), "") << f;

        // Nothing is read again: the files are unchanged and stand for no memory now.
        opened.clear();
        pass();
        EXPECT_TRUE(opened.empty());
        EXPECT_EQ(memories(), 0);
    }
}

// With "Delete recordings once transcribed" on, a recording in a keep-copy folder keeps its copy
// once transcribed: that folder's setting wins, and the file is never read again for a copy.
TEST_F(WatchFaults, AKeepCopyFolderKeepsTheCopyOfATranscribedRecording) {
    watch(/*keep_copy=*/true);
    write("tone.wav", tiny_wav());
    pass();
    const std::string memory = memory_of("tone.wav");
    ASSERT_EQ(memory.size(), 36u);
    ASSERT_EQ(copies(), 1);
    {
        auto access = app.state->lock_library();
        ASSERT_TRUE(core::set_setting(***access, core::kDeleteAudioKey, "1"));
        std::vector<core::TranscriptPassage> said(1);
        said[0].text = "spoken words";
        said[0].end_ms = 100;
        ASSERT_TRUE(core::store_transcript(***access, memory, said));
    }
    EXPECT_EQ(copies(), 1);
    EXPECT_EQ(count("SELECT count(*) FROM audit_events WHERE event = 'recording_deleted'"), 0);
    pass();
    EXPECT_EQ(opened["tone.wav"], 1);
    EXPECT_EQ(copies(), 1);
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

// The old version's memory stays while the new one may still come in.
TEST_F(WatchFaults, AChangedFileKeepsItsMemoryWhileItsNewVersionTimesOut) {
    watch();
    write("ledger.rtf", rtf("harbour ledger"));
    pass();
    const std::string old = memory_of("ledger.rtf");
    ASSERT_EQ(old.size(), 36u);

    write("ledger.rtf", rtf("harbour ledger, second page"));
    impatient = true;
    for (int i = 1; i < kWatchedImportTries; ++i) {
        pass();
        EXPECT_EQ(memory_of("ledger.rtf"), old) << "try " << i;
        EXPECT_EQ(count("SELECT count(*) FROM memories WHERE id = '" + old + "'"), 1);
    }
    impatient = false;
    pass();
    const std::string now = memory_of("ledger.rtf");
    EXPECT_TRUE(now.size() == 36u && now != old) << now;
    EXPECT_EQ(count("SELECT count(*) FROM memories"), 1);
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
