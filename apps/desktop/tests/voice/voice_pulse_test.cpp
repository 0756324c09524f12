// A voice note and a dictation recorded from a PulseAudio null sink's monitor that espeak-ng
// speaks into (run_with_pulse.sh starts the private server and the speech).

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <thread>

#include "fennu/base/testing/small_disk.hpp"
#include "voice/voice_fixture.hpp"

namespace fennu::desktop::voice {
namespace {

using namespace std::chrono_literals;

class VoicePulseTest : public ::testing::Test {
  protected:
    void SetUp() override {
        const char* ready = std::getenv("FENNU_PULSE_READY");
        if (!ready || std::string(ready) != "1") {
            const char* why = std::getenv("FENNU_PULSE_SKIP");
            GTEST_SKIP() << (why ? why : "run through run_with_pulse.sh, which starts PulseAudio");
        }
    }
};

TEST_F(VoicePulseTest, SpeechBecomesAStoredNoteAndADictatedSearch) {
    auto channel = platform::make_voice_recorder(platform::pulse_audio_source());
    std::thread worker(platform::run_voice_recorder, std::move(channel.receiver));
    {
        testing::VoiceFixture fixture(
            std::make_shared<platform::LinuxVoiceRecorder>(std::move(channel.recorder)));
        Voice& voice = fixture.voice;

        ASSERT_EQ(start_voice_note(voice, *fixture.app.state)["state"], "listening");
        const auto started = std::chrono::steady_clock::now();
        float loudest = 0;
        for (int i = 0; i < 30; ++i) {
            std::this_thread::sleep_for(100ms);
            loudest = std::max(loudest, dictation_level(voice).get<float>());
        }
        EXPECT_GT(loudest, 0.2f);  // the speech, not silence
        const auto saved = finish_voice_note(voice, *fixture.app.state, "Spoken note");
        const int64_t elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(
                                    std::chrono::steady_clock::now() - started)
                                    .count();
        ASSERT_EQ(saved["state"], "saved") << saved.dump();
        {
            auto access = fixture.app.state->lock_library().value();
            auto row = (*access)->conn().prepare(
                "SELECT source_type, mime_type, duration_ms, byte_size, title FROM memories "
                "WHERE id = ?1");
            row->bind(1, saved["id"].get<std::string>());
            ASSERT_TRUE(*row->step());
            EXPECT_EQ(row->column_text(0), "voice_note");
            EXPECT_EQ(row->column_text(1), "audio/wav");
            // 16 kHz mono 16-bit audio for at most the time it was recording: the null sink's
            // monitor delivers while the speech plays and may pause while the sink is idle.
            const int64_t duration = row->column_int64(2);
            EXPECT_GE(duration, 1000);
            EXPECT_LE(duration, elapsed + 200);
            EXPECT_NEAR(row->column_int64(3), 44 + duration * 32, 50 * 32);
            EXPECT_EQ(row->column_text(4), "Spoken note");
        }
        EXPECT_TRUE(fixture.voice_folders().empty());

        fixture.speech_script(R"({"segments": [[0, 900, "Where is the invoice?"]]})");
        ASSERT_EQ(start_dictation(voice)["state"], "listening");
        std::this_thread::sleep_for(1500ms);
        EXPECT_EQ(finish_dictation(voice),
                  (nlohmann::ordered_json{{"state", "text"}, {"text", "Where is the invoice"}}));
        EXPECT_TRUE(fixture.voice_folders().empty());
    }
    worker.join();
}

// Speech recorded onto a disk that fills up: the recording ends where the room ran out, the
// recorder window is told it no longer records, and what was said until then is stored as a note.
TEST_F(VoicePulseTest, SpeechThatFillsItsDiskIsStillANote) {
    auto channel = platform::make_voice_recorder(platform::pulse_audio_source());
    std::thread worker(platform::run_voice_recorder, std::move(channel.receiver));
    bool mounted = false;
    [&] {
        testing::VoiceFixture fixture(
            std::make_shared<platform::LinuxVoiceRecorder>(std::move(channel.recorder)));
        const auto group = fixture.dir / "tmp" / "fennu" / std::string(extract::kVoiceGroup);
        std::filesystem::create_directories(group);
        base::testing::SmallDisk disk(group, "1m");
        if (!(mounted = disk.mounted())) return;
        ASSERT_TRUE(disk.leave_free(64'000));
        Voice& voice = fixture.voice;

        ASSERT_EQ(start_voice_note(voice, *fixture.app.state)["state"], "listening");
        const auto deadline = std::chrono::steady_clock::now() + 20s;
        while (recorder_state(voice)["recording"] != false &&
               std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(20ms);
        ASSERT_EQ(recorder_state(voice)["recording"], false) << "the disk never filled";
        const auto saved = finish_voice_note(voice, *fixture.app.state, "Spoken note");
        ASSERT_EQ(saved["state"], "saved") << saved.dump();
        auto access = fixture.app.state->lock_library().value();
        auto row = (*access)->conn().prepare("SELECT duration_ms FROM memories WHERE id = ?1");
        row->bind(1, saved["id"].get<std::string>());
        ASSERT_TRUE(*row->step());
        // What the room held: at most 64,000 bytes of 16 kHz mono 16-bit audio.
        EXPECT_GE(row->column_int64(0), 500);
        EXPECT_LE(row->column_int64(0), 2000);
    }();
    worker.join();
    if (!mounted) GTEST_SKIP() << "mounting a tmpfs needs root";
}

}  // namespace
}  // namespace fennu::desktop::voice
