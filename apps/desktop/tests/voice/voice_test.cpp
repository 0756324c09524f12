// The recording state and the voice commands over a fake recorder and a clock moved by the
// monitors' sleeps.

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <iterator>
#include <limits>
#include <mutex>
#include <thread>

#include "at_first_asset_file.hpp"
#include "fennu/base/testing/small_disk.hpp"
#include "fennu/core/memory_view.hpp"
#include "fennu/core/settings.hpp"
#include "fennu/core/transcripts.hpp"
#include "voice/voice_fixture.hpp"

namespace fennu::desktop::voice {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::ordered_json;
using testing::FakeRecorder;

// Made before the fixture that takes it.
struct FakeHolder {
    std::shared_ptr<FakeRecorder> fake = std::make_shared<FakeRecorder>();
};

class VoiceTest : public ::testing::Test, public FakeHolder, public testing::VoiceFixture {
  protected:
    VoiceTest() : VoiceFixture(fake) {}

    std::string word(const ordered_json& answer) { return answer.at("state").get<std::string>(); }
    int64_t count(const std::string& sql) {
        auto access = app.state->lock_library().value();
        return (*access)->conn().query_int64(sql).value();
    }

    Dictation& dictation() { return *voice.dictation; }

    // The open library taken out of the state, as a quit or a failed open leaves it.
    std::optional<core::Library> close_library() {
        auto access = app.state->lock_library().value();
        return std::exchange(*access, std::nullopt);
    }
    void reopen(std::optional<core::Library> library) {
        *app.state->lock_library().value() = std::move(library);
    }
};

TEST_F(VoiceTest, OneRecordingAtATimeAndANewStartDiscardsTheOld) {
    speech_script(R"({"segments": [[0, 900, "hello"]]})");
    EXPECT_EQ(word(start_dictation(voice)), "listening");
    const auto dictation_folder = voice_folders();
    ASSERT_EQ(dictation_folder.size(), 1u);
    EXPECT_EQ(recorder_state(voice), nullptr);  // a dictation is no voice note

    EXPECT_EQ(word(start_voice_note(voice, *app.state)), "listening");
    EXPECT_FALSE(fs::exists(dictation_folder[0]));
    EXPECT_EQ(voice_folders().size(), 1u);
    EXPECT_EQ(fake->starts, 2);
    // The first recording after start-up is 1; the note is 2.
    EXPECT_EQ(dictation().held_voice_note(), 2u);
    EXPECT_EQ(word(finish_dictation(voice)), "failed");  // the dictation is gone
    EXPECT_EQ(voice_folders().size(), 1u);               // and the note untouched
}

TEST_F(VoiceTest, ADictationLeftAloneIsDroppedAfter35Seconds) {
    speech_script(R"({"segments": [[0, 900, "hello"]]})");
    ASSERT_EQ(word(start_dictation(voice)), "listening");
    run_monitor(0);
    EXPECT_EQ(now - Instant{}, 35s);
    EXPECT_TRUE(voice_folders().empty());
    EXPECT_EQ(dictation_level(voice), 0.0);
    EXPECT_EQ(word(finish_dictation(voice)), "failed");
}

TEST_F(VoiceTest, AMonitorOfAReplacedRecordingChangesNothing) {
    ASSERT_EQ(word(start_voice_note(voice, *app.state)), "listening");
    ASSERT_EQ(word(start_voice_note(voice, *app.state)), "listening");
    run_monitor(0);  // the first note's limit: serial 1 is no longer held
    EXPECT_EQ(recorder_state(voice)["recording"], true);
    EXPECT_EQ(fake->stops, 1);  // only the discard of the first
}

TEST_F(VoiceTest, AVoiceNoteAtItsLimitIsStoppedButKept) {
    ASSERT_EQ(word(start_voice_note(voice, *app.state)), "listening");
    now += 1500ms;
    EXPECT_EQ(recorder_state(voice), (ordered_json{{"recording", true}, {"elapsedMs", 1500}}));
    run_monitor(0);
    EXPECT_EQ(recorder_state(voice),
              (ordered_json{{"recording", false}, {"elapsedMs", 1'806'500}}));
    EXPECT_EQ(fake->stops, 1);
    dictation().stop_recording(1);  // stopped already: the recorder is not asked again
    dictation().stop_recording(7);  // not held
    EXPECT_EQ(fake->stops, 1);

    close_recorder(voice);  // the window goes; the note stays
    EXPECT_EQ(windows, std::vector<std::string>{"hide recorder"});
    const auto saved = finish_voice_note(voice, *app.state, "Voice note, 14 Dec 2026");
    ASSERT_EQ(word(saved), "saved");
    EXPECT_TRUE(voice_folders().empty());
    EXPECT_EQ(count("SELECT count(*) FROM memories WHERE source_type = 'voice_note' AND title = "
                    "'Voice note, 14 Dec 2026' AND id = '" +
                    saved["id"].get<std::string>() + "'"),
              1);
    EXPECT_EQ(recorder_state(voice), nullptr);
}

TEST_F(VoiceTest, NotesTooShortAreEmptyAndTheFolderGoesOnEveryPath) {
    struct Case {
        uint64_t bytes;
        std::string state;
    };
    for (const Case& c : {Case{16'043, "empty"}, Case{16'044, "saved"}, Case{44, "empty"}}) {
        SCOPED_TRACE(c.bytes);
        fake->wav_bytes = c.bytes;
        ASSERT_EQ(word(start_voice_note(voice, *app.state)), "listening");
        EXPECT_EQ(word(finish_voice_note(voice, *app.state, "note")), c.state);
        EXPECT_TRUE(voice_folders().empty());
    }
    // Nothing held: nothing to take.
    EXPECT_EQ(word(finish_voice_note(voice, *app.state, "note")), "failed");
}

TEST_F(VoiceTest, FinishingANoteLeavesAHeldDictationAlone) {
    speech_script(R"({"segments": [[0, 900, "hello"]]})");
    ASSERT_EQ(word(start_dictation(voice)), "listening");
    EXPECT_EQ(word(finish_voice_note(voice, *app.state, "note")), "failed");
    EXPECT_EQ(voice_folders().size(), 1u);
    EXPECT_EQ(fake->stops, 0);
}

// A voice note starts only while a library is open to keep it, and says why before anything
// records; one whose library closes while it is recorded is kept for that library, not deleted,
// and saved into it once it is open again.
TEST_F(VoiceTest, ANoteIsNeverDeletedForWantOfALibrary) {
    const std::string mark = library_mark(*app.state).value();
    std::optional<core::Library> library = close_library();
    EXPECT_EQ(library_mark(*app.state), std::unexpected(NoMark::NoLibrary));
    EXPECT_EQ(word(start_voice_note(voice, *app.state)), "noLibrary");
    begin_voice_note(voice, *app.state);
    EXPECT_EQ(notices, std::vector<std::string>{"note.noLibrary"});
    EXPECT_TRUE(windows.empty()) << "the recorder came up with nothing to record for";
    EXPECT_EQ(fake->starts, 0);
    EXPECT_TRUE(voice_folders().empty());
    EXPECT_EQ(delete_audio_setting(*app.state), nullptr);
    EXPECT_FALSE(set_delete_audio(*app.state, true));

    reopen(std::move(library));
    ASSERT_EQ(word(start_voice_note(voice, *app.state)), "listening");
    library = close_library();
    EXPECT_EQ(finish_voice_note(voice, *app.state, "Voice note, spoken at quit"),
              (ordered_json{{"state", "kept"}}));
    ASSERT_EQ(voice_folders().size(), 1u) << "the note was deleted";
    const fs::path folder = voice_folders()[0];
    EXPECT_TRUE(fs::exists(folder / kAudioFileName));
    std::ifstream marked(folder / std::string(kKeptNoteLibrary));
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(marked), {}), mark);
    EXPECT_EQ(store_kept_notes(voice, *app.state), 0u);
    EXPECT_EQ(kept_voice_notes(voice, *app.state)[0]["waiting"], "noLibrary");

    reopen(std::move(library));
    EXPECT_EQ(store_kept_notes(voice, *app.state), 1u);
    EXPECT_TRUE(voice_folders().empty());
    EXPECT_EQ(count("SELECT count(*) FROM memories WHERE source_type = 'voice_note' AND title = "
                    "'Voice note, spoken at quit'"),
              1);
}

TEST_F(VoiceTest, DictationGivesTheSpokenTextAsASearch) {
    struct Case {
        std::string script;
        ordered_json answer;
    };
    const std::string long_word(600, 'a');
    const Case cases[] = {
        {R"({"segments": [[0, 900, " where is"], [1000, 1500, "my invoice?!"]]})",
         {{"state", "text"}, {"text", "where is my invoice"}}},
        {R"({"segments": [[0, 900, "..."]]})", {{"state", "empty"}}},
        {R"({"segments": [[0, 900, ")" + long_word + R"("]]})",
         {{"state", "text"}, {"text", long_word.substr(0, 500)}}},
        {R"({"exit": 1})", {{"state", "failed"}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.script);
        speech_script(c.script);
        ASSERT_EQ(word(start_dictation(voice)), "listening");
        EXPECT_EQ(finish_dictation(voice), c.answer);
        EXPECT_TRUE(voice_folders().empty());
    }
}

TEST(DictatedTextTest, TrailingSentenceMarksGoAndTheTextIsCut) {
    struct Case {
        std::vector<std::string> segments;
        std::string text;
    };
    const std::string u500(500, 'u');
    const Case cases[] = {
        {{"Quarterly report."}, "Quarterly report"},
        {{"Where", "is it?!"}, "Where is it"},
        {{"v1.2 notes"}, "v1.2 notes"},
        {{"...."}, ""},
        {{"  ", " "}, ""},
        {{"東京へ行く。"}, "東京へ行く"},
        {{"هل هذا؟ "}, "هل هذا"},
        {{"word . ! "}, "word ."},
        {{u500 + "é"}, u500},
        {{std::string(499, 'u') + "é"}, std::string(499, 'u') + "é"},
    };
    for (const Case& c : cases) {
        std::vector<core::SpeechSegment> segments;
        for (const auto& text : c.segments) segments.push_back({0, 0, text});
        EXPECT_EQ(dictated_text(segments), c.text) << c.segments.front();
    }
}

TEST(NoteTitleTest, TrimmedWithoutControlCharactersAndCut) {
    struct Case {
        std::string title;
        std::optional<std::string> cleaned;
    };
    const Case cases[] = {
        {"Voice note, 14 Dec 2026 at 18:00", "Voice note, 14 Dec 2026 at 18:00"},
        {"  Meeting\n\tnotes \x1b[31m ", "Meetingnotes [31m"},
        {"\xc2\x85\x7f", std::nullopt},
        {"   ", std::nullopt},
        {std::string(301, 'x'), std::string(300, 'x')},
        {std::string(299, 'x') + "ü", std::string(299, 'x') + "ü"},
    };
    for (const Case& c : cases) EXPECT_EQ(clean_note_title(c.title), c.cleaned) << c.title;
}

TEST_F(VoiceTest, StartsAnswerWhyNothingRecords) {
    // Without the speech models dictation needs the download; with them but without the
    // program it cannot run, which no download mends.
    EXPECT_EQ(word(start_dictation(voice)), "needsModel");
    speech_script(R"({"segments": []})");
    voice.seams.whisper_cli = [] { return std::optional<fs::path>(); };
    EXPECT_EQ(word(start_dictation(voice)), "unavailable");
    voice.seams.whisper_cli = [] { return std::optional<fs::path>(FAKE_WHISPER_CLI); };

    // Privacy mode refuses notes, not dictation.
    privacy = true;
    EXPECT_EQ(word(start_voice_note(voice, *app.state)), "paused");
    EXPECT_EQ(fake->starts, 0);
    EXPECT_EQ(word(start_dictation(voice)), "listening");
    EXPECT_EQ(fake->starts, 1);
    privacy = false;

    fake->access = platform::Permission::NotAllowed;
    EXPECT_EQ(word(start_voice_note(voice, *app.state)), "noAccess");
    EXPECT_EQ(voice_folders().size(), 1u);  // the dictation is still held
    fake->access = platform::Permission::Allowed;

    // No audio server: the page is told the microphone cannot be used.
    fake->start_error = platform::PlatformError::Kind::NoAudioServer;
    EXPECT_EQ(word(start_voice_note(voice, *app.state)), "noAccess");
    EXPECT_TRUE(voice_folders().empty());
    fake->start_error = platform::PlatformError::Kind::RecordFailed;
    EXPECT_EQ(word(start_voice_note(voice, *app.state)), "failed");
    EXPECT_TRUE(voice_folders().empty());
    // No room on the recording's disk for its first bytes: said as the full disk.
    fake->start_error = platform::PlatformError::Kind::DiskFull;
    EXPECT_EQ(word(start_voice_note(voice, *app.state)), "disk_full");
    EXPECT_TRUE(voice_folders().empty());
    EXPECT_EQ(recorder_state(voice), nullptr);
}

TEST_F(VoiceTest, LevelsAndCancel) {
    EXPECT_EQ(dictation_level(voice), 0.0);
    ASSERT_EQ(word(start_voice_note(voice, *app.state)), "listening");
    EXPECT_EQ(dictation_level(voice), 0.5);
    fake->level_value = std::numeric_limits<float>::quiet_NaN();
    EXPECT_EQ(dictation_level(voice), nullptr);
    cancel_dictation(voice);
    EXPECT_TRUE(voice_folders().empty());
    EXPECT_EQ(recorder_state(voice), nullptr);
    EXPECT_EQ(dictation_level(voice), 0.0);
}

// The window manager closed the recorder: its note goes, microphone and folder; a dictation
// held instead is not the recorder's to end.
TEST_F(VoiceTest, ClosingTheRecorderWindowCancelsItsNoteOnly) {
    ASSERT_EQ(word(start_voice_note(voice, *app.state)), "listening");
    recorder_window_closed(voice);
    EXPECT_EQ(windows, std::vector<std::string>{"hide recorder"});
    EXPECT_EQ(recorder_state(voice), nullptr);
    EXPECT_TRUE(voice_folders().empty());
    EXPECT_EQ(fake->stops, 1);

    speech_script(R"({"segments": [[0, 900, "hello"]]})");
    ASSERT_EQ(word(start_dictation(voice)), "listening");
    recorder_window_closed(voice);
    EXPECT_EQ(voice_folders().size(), 1u);
    EXPECT_EQ(fake->stops, 1);
    EXPECT_EQ(dictation_level(voice), 0.5);
}

TEST_F(VoiceTest, APoisonedSlotRecordsButKeepsNothing) {
    {
        auto slot = dictation().recording_for_tests().lock_for_rebuild();
        slot.poison();
    }
    {
        auto counter = dictation().serial_for_tests().lock_for_rebuild();
        counter.poison();
    }
    EXPECT_EQ(word(start_voice_note(voice, *app.state)), "listening");
    EXPECT_EQ(fake->starts, 1);
    EXPECT_EQ(recorder_state(voice), nullptr);
    EXPECT_EQ(dictation_level(voice), 0.0);
    EXPECT_EQ(word(finish_voice_note(voice, *app.state, "note")), "failed");
    dictation().stop_recording(0);
    EXPECT_EQ(fake->stops, 0);
}

TEST_F(VoiceTest, TheShortcutStartShowsTheRecorderAndAnEarlyReleaseStopsTheNote) {
    dictation().release_pending = true;
    begin_voice_note(voice, *app.state);
    EXPECT_EQ(windows, std::vector<std::string>{"show recorder"});
    EXPECT_FALSE(dictation().release_pending);
    EXPECT_EQ(recorder_state(voice)["recording"], false);
    EXPECT_EQ(word(finish_voice_note(voice, *app.state, "note")), "saved");

    fake->access = platform::Permission::NotAllowed;
    begin_voice_note(voice, *app.state);
    fake->access = platform::Permission::Allowed;
    fake->start_error = platform::PlatformError::Kind::RecordFailed;
    begin_voice_note(voice, *app.state);
    fake->start_error = platform::PlatformError::Kind::DiskFull;
    begin_voice_note(voice, *app.state);
    EXPECT_EQ(notices,
              (std::vector<std::string>{"voice.noAccess", "note.failed", "library.diskFull"}));
    EXPECT_EQ(windows.size(), 1u);

    fake->start_error.reset();
    begin_voice_note(voice, *app.state);
    release_voice_note(voice);
    EXPECT_EQ(recorder_state(voice)["recording"], false);
}

TEST_F(VoiceTest, TheDeleteAudioSettingIsOnOnlyForOne) {
    EXPECT_EQ(delete_audio_setting(*app.state), false);
    EXPECT_TRUE(set_delete_audio(*app.state, true));
    EXPECT_EQ(delete_audio_setting(*app.state), true);
    {
        auto access = app.state->lock_library().value();
        EXPECT_EQ(core::get_setting(**access, core::kDeleteAudioKey).value(), "1");
        ASSERT_TRUE(core::set_setting(**access, core::kDeleteAudioKey, "true"));
    }
    EXPECT_EQ(delete_audio_setting(*app.state), false);
    EXPECT_TRUE(set_delete_audio(*app.state, false));
    EXPECT_EQ(delete_audio_setting(*app.state), false);
}

TEST_F(VoiceTest, QuitReleasesTheRecorderAndEndsHeldRecordings) {
    ASSERT_EQ(word(start_voice_note(voice, *app.state)), "listening");
    dictation().shut_down();
    EXPECT_TRUE(voice_folders().empty());
    EXPECT_EQ(fake.use_count(), 1);  // the state no longer holds it
    EXPECT_EQ(word(start_voice_note(voice, *app.state)), "failed");
}

// A recording whose stop says its file was not written whole (a full disk) is no note, however
// it was stopped; nothing is stored and its folder goes.
TEST_F(VoiceTest, ARecordingThatLostAWriteIsNoNote) {
    fake->stop_error = platform::PlatformError::Kind::RecordFailed;
    ASSERT_EQ(word(start_voice_note(voice, *app.state)), "listening");
    EXPECT_EQ(word(finish_voice_note(voice, *app.state, "note")), "failed");
    EXPECT_TRUE(voice_folders().empty());

    ASSERT_EQ(word(start_voice_note(voice, *app.state)), "listening");
    release_voice_note(voice);  // the shortcut's release stops it; the page finishes it later
    EXPECT_EQ(recorder_state(voice)["recording"], false);
    EXPECT_EQ(word(finish_voice_note(voice, *app.state, "note")), "failed");
    EXPECT_EQ(fake->stops, 2);
    EXPECT_TRUE(voice_folders().empty());
    EXPECT_EQ(count("SELECT count(*) FROM memories"), 0);

    fake->stop_error.reset();
    ASSERT_EQ(word(start_voice_note(voice, *app.state)), "listening");
    EXPECT_EQ(word(finish_voice_note(voice, *app.state, "note")), "saved");
}

// A recording that ran out of room on its disk has ended: the recorder window is told it is no
// longer recording, so it finishes the note, and what was recorded is a note like any other when
// the library has room for it. Too short to be a note, it is told as the full disk it met.
TEST_F(VoiceTest, ARecordingCutShortByAFullDiskIsStillANote) {
    struct Case {
        uint64_t bytes;
        ordered_json reply;
    };
    for (const Case& c : {Case{32'044, {{"state", "saved"}}},
                          Case{1'044, {{"state", "disk_full"}, {"kept", false}}}}) {
        SCOPED_TRACE(c.bytes);
        fake->wav_bytes = c.bytes;
        ASSERT_EQ(word(start_voice_note(voice, *app.state)), "listening");
        EXPECT_EQ(recorder_state(voice)["recording"], true);
        fake->out_of_room_value = true;
        fake->stop_error = platform::PlatformError::Kind::DiskFull;
        EXPECT_EQ(recorder_state(voice)["recording"], false);
        auto reply = finish_voice_note(voice, *app.state, "note");
        reply.erase("id");
        EXPECT_EQ(reply, c.reply);
        EXPECT_TRUE(voice_folders().empty());
        EXPECT_TRUE(voice.kept->empty());
        fake->out_of_room_value = false;
        fake->stop_error.reset();
    }
    EXPECT_EQ(count("SELECT count(*) FROM memories WHERE source_type = 'voice_note'"), 1);
}

// The helper's copy of a note meets a full disk at Done: the note is no shorter for it. It is
// kept where it was recorded and said to wait for room, then stored once room returns.
TEST_F(VoiceTest, ANoteTheHelperHadNoRoomToReadIsKeptAndStoredOnceRoomReturns) {
    const fs::path helper_work = dir / "tmp" / "fennu" / std::string(extract::kMediaGroup);
    fs::create_directories(helper_work);
    base::testing::SmallDisk disk(helper_work, "16m");  // more than the headroom the helper keeps
    if (!disk.mounted()) GTEST_SKIP() << "mounting a tmpfs needs root";
    ASSERT_TRUE(disk.fill());
    ASSERT_EQ(word(start_voice_note(voice, *app.state)), "listening");
    EXPECT_EQ(finish_voice_note(voice, *app.state, "Voice note, kept"),
              (ordered_json{{"state", "disk_full"}, {"kept", true}}));
    ASSERT_EQ(voice_folders().size(), 1u);
    EXPECT_EQ(count("SELECT count(*) FROM memories"), 0);
    EXPECT_EQ(store_kept_notes(voice, *app.state), 0u);
    EXPECT_EQ(voice_folders().size(), 1u);

    disk.empty();
    EXPECT_EQ(store_kept_notes(voice, *app.state), 1u);
    EXPECT_TRUE(voice_folders().empty());
    EXPECT_TRUE(voice.kept->empty());
    EXPECT_EQ(count("SELECT count(*) FROM memories WHERE source_type = 'voice_note' AND title = "
                    "'Voice note, kept'"),
              1);
}

// Probes as the helper built here does, or fails as a busy machine's helper may; counts its reads
// and runs what is asked of it (a quit) before each.
class ScriptedProber final : public core::MediaProber {
  public:
    ScriptedProber(
        std::shared_ptr<int> reads, std::optional<core::DocumentError::Kind> failure,
        std::function<void()> before = [] {})
        : reads_(std::move(reads)), failure_(failure), before_(std::move(before)) {}
    std::expected<core::MediaInfo, core::DocumentError> probe_media(core::ByteReader& reader,
                                                                    uint64_t size) const override {
        ++*reads_;
        before_();
        if (failure_) return std::unexpected(core::DocumentError{*failure_, "busy"});
        return real_->probe_media(reader, size);
    }

  private:
    std::shared_ptr<int> reads_;
    std::optional<core::DocumentError::Kind> failure_;
    std::function<void()> before_;
    std::unique_ptr<core::MediaProber> real_ = extract::media_prober(fs::path(FENNU_EXTRACT_PATH));
};

// A note's copy is written with the library lock let go. A library that closes meanwhile (a
// quit past its deadline) leaves the note kept, as a full disk does, and no copy behind; while
// no library is open, the kept note is neither read nor probed.
TEST_F(VoiceTest, ANoteTheLibraryClosedUnderIsKeptAndWaitsForALibrary) {
    auto reads = std::make_shared<int>(0);
    voice.seams.media_prober = [reads] {
        return std::make_unique<ScriptedProber>(reads, std::nullopt);
    };
    desktop::testing::AtFirstAssetFile env;
    fs::path assets;
    {
        auto access = app.state->lock_library().value();
        assets = (*access)->assets().folder;
        (*access)->set_env(env);
    }
    env.stop = [this] { app.state->lock_library().value()->reset(); };
    ASSERT_EQ(word(start_voice_note(voice, *app.state)), "listening");
    EXPECT_EQ(finish_voice_note(voice, *app.state, "Voice note, at quit"),
              (ordered_json{{"state", "kept"}}));
    EXPECT_EQ(*reads, 1);
    ASSERT_EQ(voice_folders().size(), 1u);
    const fs::path folder = voice_folders()[0];
    EXPECT_TRUE(fs::exists(folder / kAudioFileName));
    EXPECT_TRUE(fs::exists(folder / std::string(extract::kKeptNoteTitle)));
    ASSERT_EQ(voice.kept->list().size(), 1u);
    EXPECT_EQ(voice.kept->list()[0].title, "Voice note, at quit");
    EXPECT_TRUE(fs::is_empty(assets)) << "the unused copy stayed";

    for (int round = 0; round < 3; ++round) EXPECT_EQ(store_kept_notes(voice, *app.state), 0u);
    EXPECT_EQ(*reads, 1) << "read with no library to save into";
    EXPECT_EQ(voice_folders().size(), 1u);
    EXPECT_FALSE(voice.kept->empty());
}

// The helper's read of a long note takes a while, and a quit closes the library meanwhile: the
// note is kept as when the library closes under its copy, not deleted.
TEST_F(VoiceTest, ANoteTheLibraryClosedUnderWhileItWasReadIsKept) {
    voice.seams.media_prober = [this] {
        return std::make_unique<ScriptedProber>(std::make_shared<int>(0), std::nullopt, [this] {
            app.state->lock_library().value()->reset();
        });
    };
    ASSERT_EQ(word(start_voice_note(voice, *app.state)), "listening");
    EXPECT_EQ(finish_voice_note(voice, *app.state, "Voice note, read at quit"),
              (ordered_json{{"state", "kept"}}));
    ASSERT_EQ(voice_folders().size(), 1u);
    EXPECT_TRUE(fs::exists(voice_folders()[0] / kAudioFileName));
    ASSERT_EQ(voice.kept->list().size(), 1u);
    EXPECT_EQ(voice.kept->list()[0].title, "Voice note, read at quit");
}

// A kept note whose save fails for a passing reason (the helper timed out or failed on a busy
// machine) stays, and is tried again after a pause that grows with each failure; it is saved once
// the helper answers. Only a verdict on the note itself lets it go.
TEST_F(VoiceTest, AKeptNoteStaysThroughPassingFailuresAndGoesOnlyOnAVerdict) {
    using Kind = core::DocumentError::Kind;
    struct Case {
        std::string name;
        Kind failure;
        bool verdict;
    };
    const Case cases[] = {{"the helper timed out", Kind::TimedOut, false},
                          {"the helper failed", Kind::Failed, false},
                          {"the note is damaged", Kind::Damaged, true}};
    auto now = std::chrono::steady_clock::time_point{} + std::chrono::hours(1);
    voice.seams.now = [&now] { return now; };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto reads = std::make_shared<int>(0);
        std::optional<Kind> failing = c.failure;
        voice.seams.media_prober = [reads, &failing] {
            return std::make_unique<ScriptedProber>(reads, failing);
        };
        const auto made = base::make_work_folder(extract::kVoiceGroup);
        ASSERT_TRUE(made);
        const fs::path folder = *made;
        // Bytes of its own: not a duplicate of the note before.
        testing::write_wav(folder / kAudioFileName, 32'044 + 2 * c.name.size());
        const std::string title = "Voice note, " + c.name;
        ASSERT_TRUE(voice.kept->keep(folder, title, std::nullopt));

        EXPECT_EQ(store_kept_notes(voice, *app.state), 0u);
        EXPECT_EQ(*reads, 1);
        if (c.verdict) {
            EXPECT_FALSE(fs::exists(folder));
            EXPECT_TRUE(voice.kept->empty());
            continue;
        }
        EXPECT_TRUE(fs::exists(folder / kAudioFileName));
        int tries = 1;
        for (const auto pause : {kKeptNoteFirstPause, 2 * kKeptNoteFirstPause}) {
            now += pause - 1s;
            EXPECT_EQ(store_kept_notes(voice, *app.state), 0u);
            EXPECT_EQ(*reads, tries) << "tried again before its pause was over";
            now += 1s;
            EXPECT_EQ(store_kept_notes(voice, *app.state), 0u);
            EXPECT_EQ(*reads, ++tries);
            EXPECT_TRUE(fs::exists(folder / kAudioFileName));
        }
        failing.reset();
        now += kKeptNoteLongestPause;
        EXPECT_EQ(store_kept_notes(voice, *app.state), 1u);
        EXPECT_FALSE(fs::exists(folder));
        EXPECT_TRUE(voice.kept->empty());
        EXPECT_EQ(count("SELECT count(*) FROM memories WHERE title = '" + title + "'"), 1);
    }
}

// A new note whose first save fails for a passing reason (the helper timed out or failed on a busy
// machine) is no verdict on the note either: it is kept and tried again as a kept note is, not
// deleted, and saved once the helper answers.
TEST_F(VoiceTest, ANewNoteWhoseSaveFailsForAPassingReasonIsKeptAndTriedAgain) {
    using Kind = core::DocumentError::Kind;
    for (const Kind failure : {Kind::TimedOut, Kind::Failed}) {
        SCOPED_TRACE(static_cast<int>(failure));
        auto reads = std::make_shared<int>(0);
        std::optional<Kind> failing = failure;
        voice.seams.media_prober = [reads, &failing] {
            return std::make_unique<ScriptedProber>(reads, failing);
        };
        const std::string title = "Voice note, busy " + std::to_string(static_cast<int>(failure));
        ASSERT_EQ(word(start_voice_note(voice, *app.state)), "listening");
        EXPECT_EQ(finish_voice_note(voice, *app.state, title), (ordered_json{{"state", "retry"}}));
        EXPECT_EQ(*reads, 1);
        ASSERT_EQ(voice_folders().size(), 1u) << "the note was deleted";
        EXPECT_TRUE(fs::exists(voice_folders()[0] / kAudioFileName));
        ASSERT_EQ(voice.kept->list().size(), 1u);
        EXPECT_EQ(voice.kept->list()[0].title, title);

        failing.reset();
        EXPECT_EQ(store_kept_notes(voice, *app.state), 1u);
        EXPECT_TRUE(voice_folders().empty());
        EXPECT_TRUE(voice.kept->empty());
        // The recorder here records the same bytes each time: the second is the first again.
        EXPECT_EQ(count("SELECT count(*) FROM memories WHERE source_type = 'voice_note'"), 1);
    }
    EXPECT_EQ(count("SELECT count(*) FROM memories WHERE title = 'Voice note, busy " +
                    std::to_string(static_cast<int>(Kind::TimedOut)) + "'"),
              1);
}

// A note recorded with one library open belongs to it. Another library opened later (a new one,
// or another restored) never gets it, nor is it read for one; the next run with its own library
// saves it there.
TEST_F(VoiceTest, AKeptNoteIsSavedOnlyIntoTheLibraryItWasRecordedFor) {
    auto reads = std::make_shared<int>(0);
    voice.seams.media_prober = [reads] {
        return std::make_unique<ScriptedProber>(reads, std::nullopt);
    };
    ASSERT_EQ(word(start_voice_note(voice, *app.state)), "listening");
    std::optional<core::Library> first = close_library();
    ASSERT_EQ(finish_voice_note(voice, *app.state, "Voice note, for the first library"),
              (ordered_json{{"state", "kept"}}));
    ASSERT_EQ(voice_folders().size(), 1u);
    const std::string id = voice_folders()[0].filename().string();

    // Made at least a millisecond after the first.
    std::this_thread::sleep_for(2ms);
    base::MemoryKeyStore other_keys;
    auto other = core::open_library(dir / "other library", other_keys);
    ASSERT_TRUE(other);
    reopen(std::move(*other));
    for (int round = 0; round < 3; ++round) EXPECT_EQ(store_kept_notes(voice, *app.state), 0u);
    EXPECT_EQ(*reads, 0) << "read for a library it does not belong to";
    EXPECT_EQ(count("SELECT count(*) FROM memories"), 0);
    EXPECT_EQ(kept_voice_notes(voice, *app.state),
              (ordered_json::array({ordered_json{{"id", id},
                                                 {"title", "Voice note, for the first library"},
                                                 {"waiting", "otherLibrary"}}})));
    ASSERT_EQ(voice_folders().size(), 1u);

    // The next run, with the first library open again.
    close_library();
    reopen(std::move(first));
    Voice next_run{voice.dictation, voice.seams};
    adopt_kept_notes(next_run);
    EXPECT_EQ(kept_voice_notes(next_run, *app.state)[0]["waiting"], "later");
    EXPECT_EQ(store_kept_notes(next_run, *app.state), 1u);
    EXPECT_EQ(*reads, 1);
    EXPECT_TRUE(voice_folders().empty());
    EXPECT_EQ(count("SELECT count(*) FROM memories WHERE title = "
                    "'Voice note, for the first library'"),
              1);
}

// A kept note whose save keeps failing for a passing reason is tried again less and less often,
// and not at all once a day has passed since its first failure: it stays, said to have stopped,
// until the next start tries it again.
TEST_F(VoiceTest, AKeptNoteThatKeepsFailingStopsCostingAfterADay) {
    auto now = std::chrono::steady_clock::time_point{} + 1h;
    voice.seams.now = [&now] { return now; };
    auto reads = std::make_shared<int>(0);
    voice.seams.media_prober = [reads] {
        return std::make_unique<ScriptedProber>(reads, core::DocumentError::Kind::Failed);
    };
    ASSERT_EQ(word(start_voice_note(voice, *app.state)), "listening");
    ASSERT_EQ(finish_voice_note(voice, *app.state, "Voice note, hard to read"),
              (ordered_json{{"state", "retry"}}));
    ASSERT_EQ(*reads, 1);

    // The background worker's looks, over two days: the first tries come within minutes, the
    // later ones hours apart.
    int first_day = 0;
    for (auto t = 0s; t < 48h; t += kKeptNotesEvery) {
        now += kKeptNotesEvery;
        EXPECT_EQ(store_kept_notes(voice, *app.state), 0u);
        if (t == 30h) first_day = *reads;
    }
    EXPECT_LE(first_day, 20) << "tried too often";
    EXPECT_EQ(*reads, first_day) << "tried again after a day of failures";
    ASSERT_EQ(voice_folders().size(), 1u);
    EXPECT_TRUE(fs::exists(voice_folders()[0] / kAudioFileName));
    EXPECT_EQ(kept_voice_notes(voice, *app.state)[0]["waiting"], "stopped");

    // The next start tries it once more.
    Voice next_run{voice.dictation, voice.seams};
    adopt_kept_notes(next_run);
    EXPECT_EQ(store_kept_notes(next_run, *app.state), 0u);
    EXPECT_EQ(*reads, first_day + 1);
    EXPECT_EQ(kept_voice_notes(next_run, *app.state)[0]["waiting"], "retry");
}

// The user may let a waiting note go: only the one chosen, only once the dialog says yes, and not
// while it is being saved.
TEST_F(VoiceTest, AWaitingNoteIsDiscardedOnlyWhenChosenAndConfirmed) {
    std::vector<fs::path> folders;
    for (const std::string title : {"Voice note, one", "Voice note, two"}) {
        const auto made = base::make_work_folder(extract::kVoiceGroup);
        ASSERT_TRUE(made);
        testing::write_wav(*made / kAudioFileName, 32'044);
        ASSERT_TRUE(voice.kept->keep(*made, title, "0"));  // a library that is not open
        folders.push_back(*made);
    }
    const std::string one = folders[0].filename().string();
    auto yes = [] { return true; };
    EXPECT_EQ(discard_kept_voice_note(voice, one, [] { return false; }),
              (ordered_json{{"state", "cancelled"}}));
    for (const std::string& id : {std::string(), std::string(".."), "../" + one, std::string("x")})
        EXPECT_EQ(discard_kept_voice_note(voice, id, yes), (ordered_json{{"state", "notFound"}}))
            << id;
    EXPECT_TRUE(fs::exists(folders[0] / kAudioFileName));

    ASSERT_TRUE(voice.kept->begin_saving(folders[0]));
    EXPECT_EQ(discard_kept_voice_note(voice, one, yes), (ordered_json{{"state", "saving"}}));
    voice.kept->end_saving();
    EXPECT_EQ(discard_kept_voice_note(voice, one, yes), (ordered_json{{"state", "discarded"}}));
    EXPECT_FALSE(fs::exists(folders[0]));
    EXPECT_TRUE(fs::exists(folders[1] / kAudioFileName));
    ASSERT_EQ(kept_voice_notes(voice, *app.state).size(), 1u);
    EXPECT_EQ(kept_voice_notes(voice, *app.state)[0]["title"], "Voice note, two");

    // Gone for the next run too.
    Voice next_run{voice.dictation, voice.seams};
    adopt_kept_notes(next_run);
    EXPECT_EQ(next_run.kept->list().size(), 1u);
    voice.kept->forget(folders[1]);
}

// A note kept for want of room writes its title beside its audio so that it outlasts a quit.
// Where that fails too, the note is kept only until quit, and told so.
TEST_F(VoiceTest, ANoteKeptOnlyUntilQuitIsToldSo) {
    struct Case {
        std::string name;
        bool title_blocked;
        ordered_json reply;
    };
    const Case cases[] = {
        {"with its title", false, {{"state", "disk_full"}, {"kept", true}}},
        {"without its title", true, {{"state", "disk_full"}, {"kept", true}, {"untilQuit", true}}},
    };
    bool room = true;
    voice.seams.room_for_notes = [&room] { return room; };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        room = true;
        ASSERT_EQ(word(start_voice_note(voice, *app.state)), "listening");
        const fs::path folder = fs::path(fake->path).parent_path();
        // Where the title goes, a folder that no file can replace.
        if (c.title_blocked)
            fs::create_directories(folder / std::string(extract::kKeptNoteTitle) / "taken");
        room = false;
        EXPECT_EQ(finish_voice_note(voice, *app.state, "Voice note"), c.reply);
        EXPECT_TRUE(fs::exists(folder / kAudioFileName));
        voice.kept->forget(folder);
    }
    EXPECT_TRUE(voice_folders().empty());
}

// A sound server that stalls: the recorder's worker hangs in a read, so every stop waits for it.
// The read goes on when the test lets it, or by itself after 20 s, well after any caller that
// does not wait would have come back; that it had to is noted.
class StalledSource final : public platform::AudioSource {
  public:
    std::expected<std::unique_ptr<platform::AudioInput>, platform::PlatformError> open() override {
        return std::make_unique<Input>(*this);
    }
    void stall() {
        std::lock_guard l(mutex_);
        stalled_ = released_ = false;
    }
    bool wait_until_stalled() {
        std::unique_lock l(mutex_);
        return changed_.wait_for(l, 20s, [&] { return stalled_; });
    }
    void release() {
        std::lock_guard l(mutex_);
        released_ = true;
        changed_.notify_all();
    }
    bool forced() {
        std::lock_guard l(mutex_);
        return forced_;
    }

  private:
    class Input final : public platform::AudioInput {
      public:
        explicit Input(StalledSource& source) : source_(source) {}
        std::expected<void, platform::PlatformError> read(std::span<int16_t> samples) override {
            std::unique_lock l(source_.mutex_);
            source_.stalled_ = true;
            source_.changed_.notify_all();
            if (!source_.changed_.wait_for(l, 20s, [&] { return source_.released_; }))
                source_.forced_ = source_.released_ = true;
            for (auto& s : samples) s = 0;
            return {};
        }

      private:
        StalledSource& source_;
    };

    std::mutex mutex_;
    std::condition_variable changed_;
    bool stalled_ = false, released_ = false, forced_ = false;
};

// Tells when a stop has reached the recorder.
class StopWatch final : public platform::VoiceRecorder {
  public:
    explicit StopWatch(platform::LinuxVoiceRecorder inner) : inner_(std::move(inner)) {}
    platform::Permission ensure_access() override { return inner_.ensure_access(); }
    platform::Permission permission() override { return inner_.permission(); }
    std::expected<void, platform::PlatformError> start(std::string_view path) override {
        return inner_.start(path);
    }
    std::expected<void, platform::PlatformError> stop() override {
        {
            std::lock_guard l(mutex_);
            ++stops_;
            changed_.notify_all();
        }
        return inner_.stop();
    }
    float level() override { return inner_.level(); }
    bool wait_for_stops(int n) {
        std::unique_lock l(mutex_);
        return changed_.wait_for(l, 20s, [&] { return stops_ >= n; });
    }

  private:
    platform::LinuxVoiceRecorder inner_;
    std::mutex mutex_;
    std::condition_variable changed_;
    int stops_ = 0;
};

// Nothing the window's thread asks of dictation waits for the recorder: the level and state
// polls answer while a finish waits for its stop, and a cancel, a shortcut's stop and quit hand
// their stop on. The stop's reply time is far off, so a caller that waited would come back only
// once the stall ended by itself.
TEST(VoiceStallTest, TheWindowsCallsNeverWaitForAStalledSoundServer) {
    auto source = std::make_shared<StalledSource>();
    auto channel = platform::make_voice_recorder(source, {.reply_timeout_ms = 120'000});
    std::jthread worker(platform::run_voice_recorder, std::move(channel.receiver));
    auto watched = std::make_shared<StopWatch>(std::move(channel.recorder));
    std::mutex background_mutex;
    std::vector<std::jthread> background;
    DictationSeams seams;
    seams.in_background = [&](std::move_only_function<void()> work) {
        std::lock_guard l(background_mutex);
        background.emplace_back(std::move(work));
    };
    {
        testing::VoiceFixture fixture(watched, std::move(seams));
        Voice& voice = fixture.voice;

        // A finish on a worker thread waits for its stop; the polls do not wait for it.
        ASSERT_EQ(start_voice_note(voice, *fixture.app.state)["state"], "listening");
        ASSERT_TRUE(source->wait_until_stalled());
        std::optional<nlohmann::ordered_json> finished;
        std::jthread finisher(
            [&] { finished = finish_voice_note(voice, *fixture.app.state, "note"); });
        ASSERT_TRUE(watched->wait_for_stops(1));
        EXPECT_EQ(dictation_level(voice), 0.0);
        EXPECT_EQ(recorder_state(voice), nullptr);
        EXPECT_FALSE(source->forced());
        source->release();
        finisher.join();
        // Silence, as long as the worker read on before the stop reached it.
        EXPECT_NE(finished.value().at("state"), "failed");

        // A shortcut's stop, a cancel and quit come back while the recorder is stuck.
        source->stall();
        ASSERT_EQ(start_voice_note(voice, *fixture.app.state)["state"], "listening");
        ASSERT_TRUE(source->wait_until_stalled());
        voice.dictation->stop_recording(voice.dictation->held_voice_note().value());
        EXPECT_EQ(recorder_state(voice)["recording"], false);
        cancel_dictation(voice);
        EXPECT_EQ(recorder_state(voice), nullptr);
        voice.dictation->shut_down();
        EXPECT_FALSE(source->forced());
        source->release();
        {
            std::lock_guard l(background_mutex);
            for (auto& t : background) t.join();
        }
        EXPECT_TRUE(fixture.voice_folders().empty());
    }
    watched.reset();  // the last sender: the worker ends
}

}  // namespace
}  // namespace fennu::desktop::voice
