/*
 * Checks when a transcribed recording gives up its stored copy, and three pure helpers behind
 * transcripts. The library tests insert a memory, an asset and usually a passage, run a deletion,
 * then compare the disk with the rows, since both must change together.
 * delete_transcribed_recording acts without consulting the setting, while
 * delete_recording_when_done also wants the setting, a transcript and, for a video, finished
 * reading jobs. The plain tests at the end cover asset names, the tightest span of search hits and
 * the lookup of a time in packed marks.
 */
#include "fennu/core/transcripts.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <tuple>

#include "fennu/core/jobs.hpp"
#include "fennu/core/library.hpp"
#include "fennu/core/settings.hpp"
#include "indexing_fixtures.hpp"
#include "test_support.hpp"

namespace fennu::core {

using base::FixedClock;

namespace {

namespace fs = std::filesystem;
using testing::exec;
using testing::insert_asset;
using testing::insert_memory;
using testing::insert_passage;
using testing::query_int;

// GoogleTest builds a new fixture for each test, so settings, jobs and audit rows never carry over
// from one to the next.
class TranscriptsTest : public ::testing::Test {
  protected:
    testing::TestLibrary test_library;
    // Members are initialised in declaration order, so the folder and keys exist before open()
    // uses them. Destruction runs in reverse, so the library goes before its folder is removed.
    Library library = test_library.open();

    // The id is pasted into the SQL text here and in the two helpers below, so test ids must not
    // contain a quote.
    int64_t audit_rows(std::string_view id) {
        return query_int(library,
                         "SELECT count(*) FROM audit_events WHERE event = "
                         "'recording_deleted' AND memory_id = '" +
                             std::string(id) + "'");
    }
    // Reads 1 while the memory still counts as having its own copy and 0 once that copy was given
    // up.
    int64_t stored_copy(std::string_view id) {
        return query_int(library,
                         "SELECT stored_copy FROM memories WHERE id = '" + std::string(id) + "'");
    }
    int64_t asset_rows(std::string_view id) {
        return query_int(library,
                         "SELECT count(*) FROM assets WHERE memory_id = '" + std::string(id) + "'");
    }
};

TEST_F(TranscriptsTest, TranscribeJobRow) {
    insert_memory(library, {.id = "m"});
    ASSERT_TRUE(insert_transcribe_job(library, "m", job::kFailed, "timeout", FixedClock(42)));
    // The columns are joined without separators, so the expected text reads as transcribe, failed,
    // 1 attempt, timeout, then 42 twice because the fixed clock supplies both times.
    EXPECT_EQ(testing::query_text(library,
                                  "SELECT kind || state || attempts || last_error || "
                                  "created_at || updated_at FROM jobs"),
              "transcribefailed1timeout4242");
}

TEST_F(TranscriptsTest, OnlyTheExactValueOneEnablesDeletingAudio) {
    // With no row for the setting, deletion must be off: audio is lost only after an explicit
    // choice.
    EXPECT_EQ(delete_audio_enabled(library), false);
    // "01" shows that the value is compared as text rather than as a number, and " 1" that it is
    // not trimmed. As "1" comes first, the later values also prove that overwriting it switches
    // deletion off again.
    for (const auto& [value, enabled] : std::vector<std::pair<std::string, bool>>{
             {"1", true}, {"true", false}, {"yes", false}, {"01", false}, {" 1", false}}) {
        ASSERT_TRUE(set_setting(library, kDeleteAudioKey, value));
        EXPECT_EQ(delete_audio_enabled(library), enabled) << value;
    }
}

TEST_F(TranscriptsTest, DeletingATranscribedVoiceNoteKeepsItsWords) {
    insert_memory(library, {.id = "note", .source_type = "voice_note"});
    const fs::path file = insert_asset(library, "note", "original", "the recording");
    insert_passage(library, "note", "transcript", 0, "spoken words", 0);

    // The setting was never written in this test, so success here shows that the direct call does
    // not depend on it.
    ASSERT_TRUE(delete_transcribed_recording(library, "note"));
    EXPECT_FALSE(fs::exists(file));
    EXPECT_EQ(stored_copy("note"), 0);
    EXPECT_EQ(asset_rows("note"), 0);
    // The passage must outlive the audio, because after the deletion it is all that remains of
    // what was said.
    EXPECT_EQ(query_int(library, "SELECT count(*) FROM chunks WHERE memory_id = 'note'"), 1);
    EXPECT_EQ(audit_rows("note"), 1);

    // A second call finds no copy and changes nothing.
    ASSERT_TRUE(delete_transcribed_recording(library, "note"));
    // Still one audit row: repeating the call must not record a deletion that did not happen.
    EXPECT_EQ(audit_rows("note"), 1);
    // The path that finds nothing to do must also close any transaction it began, since SQLite
    // refuses a BEGIN inside an open one.
    EXPECT_FALSE(library.conn().in_transaction());
}

// Jobs pile up from step to step. By the third, the video has a failed ocr, a completed extract
// and a completed ocr, so the later success outweighs the earlier timeout. After the second step
// the copy stays, because the only ocr job so far is the one that timed out.
TEST_F(TranscriptsTest, AVideoLosesItsCopyOnlyOnceItsFramesWereRead) {
    insert_memory(library, {.id = "video", .source_type = "video"});
    const fs::path file = insert_asset(library, "video", "original", "film");
    insert_passage(library, "video", "transcript", 0, "spoken words", 0);
    ASSERT_TRUE(set_setting(library, kDeleteAudioKey, "1"));
    // Each row: the jobs recorded so far, and whether the copy is gone afterwards.
    const std::vector<std::tuple<std::string, std::string, bool>> steps = {
        {"ocr", "failed", false},  // "timeout": tried again later
        {"extract", "completed", false},
        {"ocr", "completed", true},
    };
    for (const auto& [kind, state, gone] : steps) {
        ASSERT_TRUE(insert_job(
            library, kind, "video", state,
            state == "failed" ? std::optional<std::string_view>("timeout") : std::nullopt,
            FixedClock(1)));
        // Called after each job and expected to succeed even when it keeps the copy: not being
        // ready yet is no error.
        ASSERT_TRUE(delete_recording_when_done(library, "video"));
        EXPECT_EQ(fs::exists(file), !gone) << kind << " " << state;
        EXPECT_EQ(stored_copy("video"), gone ? 0 : 1) << kind << " " << state;
    }
    // Three calls but one deletion, so one audit row.
    EXPECT_EQ(audit_rows("video"), 1);
}

// A video whose frames or scenes can never be read gives up its copy as one whose were read.
TEST_F(TranscriptsTest, AVideoWhoseReadingFailedForGoodLosesItsCopy) {
    ASSERT_TRUE(set_setting(library, kDeleteAudioKey, "1"));
    struct Job {
        std::string kind;
        std::string state;
        // Becomes the job's error code; empty means that the job recorded none.
        std::optional<std::string> code;
    };
    struct Case {
        std::string name;
        std::vector<Job> jobs;
        bool gone;
    };
    // A failure is final when its code is one that cannot pass, when it has no code, or when the
    // tries are used up. A timeout with four cancelled extract jobs before it, five in all, may
    // still be retried, but with five before it, six in all, it may not. Tries count per kind:
    // five cancelled transcribe jobs leave the single extract failure with tries left. Both ocr
    // and extract need an outcome, so a final ocr failure alone keeps the copy.
    const std::vector<Case> cases = {
        {"final code", {{"ocr", "failed", "too_large"}, {"extract", "completed", {}}}, true},
        {"both final",
         {{"ocr", "failed", "unsupported"}, {"extract", "failed", "too_large"}},
         true},
        {"no code", {{"ocr", "completed", {}}, {"extract", "failed", {}}}, true},
        {"may pass", {{"ocr", "completed", {}}, {"extract", "failed", "timeout"}}, false},
        {"tries left",
         {{"ocr", "completed", {}},
          {"extract", "cancelled", "timeout"},
          {"extract", "cancelled", "timeout"},
          {"extract", "cancelled", "timeout"},
          {"extract", "cancelled", "timeout"},
          {"extract", "failed", "timeout"}},
         false},
        {"no tries left",
         {{"ocr", "completed", {}},
          {"extract", "cancelled", "timeout"},
          {"extract", "cancelled", "timeout"},
          {"extract", "cancelled", "timeout"},
          {"extract", "cancelled", "timeout"},
          {"extract", "cancelled", "timeout"},
          {"extract", "failed", "timeout"}},
         true},
        {"scenes not read yet", {{"ocr", "failed", "too_large"}}, false},
        {"another kind's tries",
         {{"ocr", "completed", {}},
          {"transcribe", "cancelled", "timeout"},
          {"transcribe", "cancelled", "timeout"},
          {"transcribe", "cancelled", "timeout"},
          {"transcribe", "cancelled", "timeout"},
          {"transcribe", "cancelled", "timeout"},
          {"extract", "failed", "timeout"}},
         false},
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const Case& c = cases[i];
        // A memory of its own for each case keeps the jobs of one case from counting as tries in
        // another.
        const std::string id = "video" + std::to_string(i);
        insert_memory(library, {.id = id, .source_type = "video"});
        const fs::path file = insert_asset(library, id, "original", "film");
        insert_passage(library, id, "transcript", 0, "spoken words", 0);
        // Inserted in list order with the same clock value, so the times cannot tell which job
        // came last.
        for (const Job& job : c.jobs)
            ASSERT_TRUE(
                insert_job(library, job.kind, id, job.state,
                           job.code ? std::optional<std::string_view>(*job.code) : std::nullopt,
                           FixedClock(1)));
        ASSERT_TRUE(delete_recording_when_done(library, id));
        EXPECT_EQ(fs::exists(file), !c.gone) << c.name;
        EXPECT_EQ(stored_copy(id), c.gone ? 0 : 1) << c.name;
    }
}

// Takes away one condition at a time. The note "said" has a transcript but the setting is off,
// then "silent" has the setting but no transcript, and at last "said" has both and loses its file.
TEST_F(TranscriptsTest, DeletingWhenDoneNeedsTheSettingAndATranscript) {
    insert_memory(library, {.id = "said", .source_type = "voice_note"});
    insert_memory(library, {.id = "silent", .source_type = "voice_note"});
    const fs::path said = insert_asset(library, "said", "original", "a");
    const fs::path silent = insert_asset(library, "silent", "original", "b");
    insert_passage(library, "said", "transcript", 0, "words", 0);
    // Keeping the recording still counts as success, so the result alone does not tell whether
    // anything was deleted.
    ASSERT_TRUE(delete_recording_when_done(library, "said"));
    EXPECT_TRUE(fs::exists(said));  // the setting is off
    ASSERT_TRUE(set_setting(library, kDeleteAudioKey, "1"));
    ASSERT_TRUE(delete_recording_when_done(library, "silent"));
    EXPECT_TRUE(fs::exists(silent));
    ASSERT_TRUE(delete_recording_when_done(library, "said"));
    EXPECT_FALSE(fs::exists(said));
}

TEST_F(TranscriptsTest, VideosAndMemoriesWithoutACopyAreLeftAlone) {
    insert_memory(library, {.id = "video", .source_type = "video"});
    const fs::path video_file = insert_asset(library, "video", "original", "film");
    insert_memory(library, {.id = "in-place", .source_type = "audio", .stored_copy = false});
    // An inconsistent row: an asset of a memory marked as having no copy.
    const fs::path stray = insert_asset(library, "in-place", "original", "song");

    // "unknown" has no memory row at all. All three ids must succeed without an audit row, so
    // callers need not check first whether there is something to delete.
    for (const std::string id : {"video", "in-place", "unknown"}) {
        ASSERT_TRUE(delete_transcribed_recording(library, id)) << id;
        EXPECT_EQ(audit_rows(id), 0) << id;
    }
    EXPECT_TRUE(fs::exists(video_file));
    // The marker on the memory decides, not the asset row: a memory said to have no copy has
    // nothing deleted, even if a file is there.
    EXPECT_TRUE(fs::exists(stray));
    EXPECT_EQ(stored_copy("video"), 1);
    EXPECT_EQ(asset_rows("video"), 1);
}

// A folder that keeps private copies wins over deleting transcribed audio: its next scan would
// read the file again only to copy it back.
TEST_F(TranscriptsTest, ARecordingAKeepCopyFolderHoldsKeepsItsCopy) {
    ASSERT_TRUE(set_setting(library, kDeleteAudioKey, "1"));
    // Only "keeps" has keep_copy set to 1. "reads" is the counterpart that shows that being
    // watched does not protect a copy by itself.
    exec(library,
         "INSERT INTO watched_folders (id, bookmark, name, added_at, keep_copy) VALUES "
         "('keeps', x'01', 'Keeps', 1, 1), ('reads', x'02', 'Reads', 2, 0)");
    struct Case {
        std::string id;
        std::vector<std::string> folders;
        bool gone;
    };
    // In "both", one folder that keeps copies is enough to hold the file, although another folder
    // reads the same memory in place.
    const std::vector<Case> cases = {
        {"unwatched", {}, true},
        {"read-in-place-folder", {"reads"}, true},
        {"keep-copy-folder", {"keeps"}, false},
        {"both", {"reads", "keeps"}, false},
    };
    for (const Case& c : cases) {
        insert_memory(library, {.id = c.id, .source_type = "audio"});
        const fs::path file = insert_asset(library, c.id, "original", "sound");
        insert_passage(library, c.id, "transcript", 0, "spoken words", 0);
        // The unwatched case has no folders, so this loop adds nothing for it and the copy goes.
        for (const std::string& folder : c.folders)
            exec(library,
                 "INSERT INTO watched_files (folder_id, path, size, modified, memory_id) VALUES "
                 "('" +
                     folder + "', '" + c.id + ".m4a', 1, 1, '" + c.id + "')");
        ASSERT_TRUE(delete_recording_when_done(library, c.id)) << c.id;
        EXPECT_EQ(fs::exists(file), !c.gone) << c.id;
        EXPECT_EQ(stored_copy(c.id), c.gone ? 0 : 1) << c.id;
    }
}

// Asset rows can hold any text as a path, so a deletion must check the name before it removes a
// file. Each bait is a real file, which makes a wrong removal visible.
TEST_F(TranscriptsTest, PathsThatCouldLeaveTheAssetsFolderAreNeverRemoved) {
    const fs::path assets = library.assets().folder;
    fs::create_directories(assets / "sub");
    // One path climbs out of the folder, one goes into a subfolder and one is a hidden name. The
    // last two stay inside the assets folder and are refused all the same.
    const std::vector<std::pair<std::string, fs::path>> bait = {
        {"../x.rca", assets.parent_path() / "x.rca"},
        {"sub/y.rca", assets / "sub" / "y.rca"},
        {".hidden", assets / ".hidden"},
    };
    insert_memory(library, {.id = "note", .source_type = "voice_note"});
    int n = 0;
    for (const auto& [relative, path] : bait) {
        std::ofstream(path) << "keep me";
        // The row is written directly so that it can hold a path of the test's choosing. The size
        // 7 matches the bytes of "keep me".
        auto stmt = library.conn().prepare(
            "INSERT INTO assets (id, memory_id, role, relative_path, wrapped_key, byte_size) "
            "VALUES (?1, 'note', 'original', ?2, zeroblob(72), 7)");
        ASSERT_TRUE(stmt);
        // The counter gives the rows the ids a0, a1 and a2.
        ASSERT_TRUE(stmt->bind(1, "a" + std::to_string(n++)).bind(2, relative).run());
    }
    // Capture starts after the setup, so the lines checked below can come only from the deletion.
    testing::CapturedLog log;
    ASSERT_TRUE(delete_transcribed_recording(library, "note"));
    // The rows go although their files stay: a refused path must not stop the memory from giving
    // up its recording.
    EXPECT_EQ(asset_rows("note"), 0);
    for (const auto& [relative, path] : bait) EXPECT_TRUE(fs::exists(path)) << relative;
    EXPECT_TRUE(log.sink().lines().empty());
}

TEST_F(TranscriptsTest, AFileThatCannotBeRemovedIsLoggedAndTheDeletionStands) {
    insert_memory(library, {.id = "note", .source_type = "audio"});
    const fs::path file = insert_asset(library, "note", "original", "sound");
    // A folder now stands under the asset's own name, so the path is valid and only the removal
    // itself can fail.
    fs::remove(file);
    fs::create_directory(file);  // unlink refuses a folder
    testing::CapturedLog log;
    ASSERT_TRUE(delete_transcribed_recording(library, "note"));
    // The database change is not undone by a file that stays behind; the failure shows up only in
    // the log.
    EXPECT_EQ(stored_copy("note"), 0);
    const auto lines = log.sink().lines();
    // Asserted rather than expected, because the checks below index the first line.
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].target, "fennu_core::speech");
    EXPECT_EQ(lines[0].message, "could not remove a transcribed recording");
    EXPECT_EQ(lines[0].fields.at(0).name, "error");
}

TEST(ResolveAssetPath, AcceptsOnlyNamesInsideTheFolder) {
    const fs::path folder = "/lib/assets";
    EXPECT_EQ(resolve_asset_path(folder, "0b6c-4e.rca"), folder / "0b6c-4e.rca");
    // Refused are the empty name, dot names, a leading dot, both kinds of slash, a space and bytes
    // outside ASCII. "/etc/passwd" matters because joining an absolute path with the filesystem
    // operator / would replace the folder altogether.
    for (const std::string_view bad : {"", ".", "..", "../x.rca", ".rca", "a/b.rca", "/etc/passwd",
                                       "a b.rca", "a\\b", "\xc3\xa9.rca"}) {
        auto path = resolve_asset_path(folder, bad);
        ASSERT_FALSE(path) << bad;
        EXPECT_EQ(path.error().kind(), LibraryError::Kind::AssetCorrupt);
    }
}

// Each hit is a position and the number of the term found there. The result is the start of the
// shortest stretch in which every term that occurs in the list appears.
TEST(TightestHitSpan, FindsTheShortestStretchHoldingEveryTerm) {
    struct Case {
        std::vector<TermHit> hits;
        std::optional<int64_t> start;
    };
    // In the second case 5 to 40 spans 35 but 40 to 44 spans 4, so the answer is 40. With three
    // terms, the only hit of term 1 is at 100, and 100 to 106 beats 1 to 100. Two terms at the
    // same position give a stretch of length zero.
    const std::vector<Case> cases = {
        {{}, std::nullopt},
        {{{5, 0}, {40, 1}, {44, 0}}, 40},
        {{{44, 0}, {5, 0}, {40, 1}}, 40},   // any order
        {{{30, 0}, {12, 0}, {20, 0}}, 12},  // one term: its first hit
        {{{0, 0}, {10, 1}, {20, 0}}, 0},    // equal lengths: the earliest
        {{{1, 2}, {3, 0}, {100, 1}, {104, 2}, {106, 0}}, 100},
        {{{7, 0}, {7, 1}}, 7},
    };
    for (const Case& c : cases) EXPECT_EQ(tightest_hit_span(c.hits), c.start);
}

// Packs each pair as two 32-bit numbers, lowest byte first, so a mark takes 8 bytes. An offset of
// 300, for example, becomes 2C 01 00 00 in hex.
std::vector<uint8_t> marks_of(const std::vector<std::pair<uint32_t, uint32_t>>& pairs) {
    std::vector<uint8_t> bytes;
    for (const auto& [offset, ms] : pairs)
        for (uint32_t v : {offset, ms})
            for (int b = 0; b < 4; ++b) bytes.push_back(static_cast<uint8_t>(v >> (8 * b)));
    return bytes;
}

// The time comes from the last mark at or before the position. Position 150 lies between the marks
// at 120 and 300 and gives 75500, while 119 still belongs to the mark at 0 and gives 61000.
TEST(TranscriptMoment, LooksTheHitUpInTheMarks) {
    const auto marks = marks_of({{0, 61000}, {120, 75500}, {300, 90000}});
    const auto late_marks = marks_of({{10, 5000}});
    struct Case {
        std::vector<uint8_t> marks;
        int64_t position;
        int64_t ms;
    };
    // The 60000 passed in below is the fallback, returned when the marks cannot answer. Twelve
    // bytes hold one and a half marks, and such a list is rejected whole: the intact first mark
    // would have given 61000.
    const std::vector<Case> cases = {
        {marks, 150, 75500},
        {marks, 0, 61000},
        {marks, 120, 75500},
        {marks, 119, 61000},
        {marks, 5000, 90000},
        {std::vector<uint8_t>(marks.begin(), marks.begin() + 12), 150, 60000},
        {{}, 150, 60000},
        {late_marks, 5, 60000},  // before the first mark
        {late_marks, 10, 5000},
    };
    for (const Case& c : cases)
        EXPECT_EQ(moment_from_marks(60000, std::span<const uint8_t>(c.marks), c.position), c.ms)
            << c.position;
}

}  // namespace
}  // namespace fennu::core
