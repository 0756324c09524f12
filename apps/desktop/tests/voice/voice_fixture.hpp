#pragma once
// A test AppContext with a library and the voice commands over a given recorder: a clock that
// moves only when a monitor sleeps, monitors run when the test says, the fake speech program
// with a scripted transcript and the extraction helper built here.

#include <cmath>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "app/app_fixture.hpp"
#include "fennu/base/work_folders.hpp"
#include "fennu/extract/helper.hpp"
#include "fennu/extract/jobs.hpp"
#include "manifest_fixture.hpp"
#include "voice/commands.hpp"

namespace fennu::desktop::voice::testing {

namespace fs = std::filesystem;

// A 16 kHz mono 16-bit WAV file of exactly `bytes` bytes (at least the 44 of its header)
// holding a tone.
inline void write_wav(const fs::path& path, uint64_t bytes) {
    const uint32_t data = static_cast<uint32_t>(bytes - 44);
    std::string out;
    auto u32 = [&out](uint32_t v) {
        for (int i = 0; i < 4; ++i) out += static_cast<char>((v >> (8 * i)) & 0xFF);
    };
    auto u16 = [&out](uint16_t v) {
        out += static_cast<char>(v & 0xFF);
        out += static_cast<char>(v >> 8);
    };
    out += "RIFF";
    u32(36 + data);
    out += "WAVEfmt ";
    u32(16);
    u16(1);
    u16(1);
    u32(16000);
    u32(32000);
    u16(2);
    u16(16);
    out += "data";
    u32(data);
    for (uint32_t i = 0; i < data / 2; ++i)
        u16(static_cast<uint16_t>(static_cast<int16_t>(8000 * std::sin(i * 0.17))));
    if (data % 2) out += '\0';
    std::ofstream(path, std::ios::binary | std::ios::trunc) << out;
}

// Writes its file when stopped, of the size the test chose; a stop that fails leaves none, as a
// recording that lost a write does, but for one whose disk ran out of room.
class FakeRecorder final : public platform::VoiceRecorder {
  public:
    platform::Permission access = platform::Permission::Allowed;
    std::optional<platform::PlatformError> start_error;
    std::optional<platform::PlatformError> stop_error;
    uint64_t wav_bytes = 32'044;
    float level_value = 0.5f;
    int starts = 0;
    int stops = 0;
    bool recording = false;
    std::string path;

    platform::Permission ensure_access() override { return access; }
    platform::Permission permission() override { return access; }
    std::expected<void, platform::PlatformError> start(std::string_view p) override {
        ++starts;
        if (start_error) return std::unexpected(*start_error);
        path = std::string(p);
        recording = true;
        return {};
    }
    std::expected<void, platform::PlatformError> stop() override {
        ++stops;
        if (!recording) return std::unexpected(platform::PlatformError::Kind::NotRecording);
        recording = false;
        // A disk that ran out of room leaves what was recorded until then.
        if (stop_error && stop_error->kind() == platform::PlatformError::Kind::DiskFull)
            write_wav(path, wav_bytes);
        if (stop_error) return std::unexpected(*stop_error);
        write_wav(path, wav_bytes);
        return {};
    }
    float level() override { return level_value; }
    bool out_of_room() override { return out_of_room_value; }
    bool out_of_room_value = false;
};

class VoiceFixture : public app::testing::AppFixture {
  public:
    explicit VoiceFixture(std::shared_ptr<platform::VoiceRecorder> recorder,
                          DictationSeams dictation = {}) {
        EXPECT_EQ(app::set_up(app, runtime, app::testing::test_options(dir.path())),
                  app::SetupOutcome::Ready);
        dictation.make_folder = [] { return base::make_work_folder(extract::kVoiceGroup); };
        if (!dictation.sleep)
            dictation.sleep = [this](std::stop_token, std::chrono::milliseconds d) {
                now += d;
                return true;
            };
        dictation.now = [this] { return now; };
        if (!dictation.start_thread)
            dictation.start_thread = [this](std::string,
                                            std::move_only_function<void(std::stop_token)> body) {
                monitors.push_back(std::move(body));
            };
        VoiceSeams seams;
        seams.privacy_paused = [this] { return privacy; };
        seams.model_setup = [this] { return app.downloads->setup; };
        seams.whisper_cli = [] { return std::optional<fs::path>(FAKE_WHISPER_CLI); };
        seams.media_prober = [] { return extract::media_prober(fs::path(FENNU_EXTRACT_PATH)); };
        seams.show_recorder = [this] { windows.push_back("show recorder"); };
        seams.hide_recorder = [this] { windows.push_back("hide recorder"); };
        seams.show_notice = [this](std::string_view key) { notices.emplace_back(key); };
        voice.dictation = std::make_shared<Dictation>(std::move(recorder), std::move(dictation));
        voice.seams = std::move(seams);
    }

    // The fake speech program's script, installed as the verified speech model.
    void speech_script(const std::string& script) {
        models::testing::install_speech_script(app.downloads->setup, script);
    }

    // Runs the monitor of the recording started `index`-th (from 0) to its end.
    void run_monitor(std::size_t index) { monitors.at(index)(std::stop_token{}); }

    std::vector<fs::path> voice_folders() {
        std::vector<fs::path> found;
        const fs::path group = dir / "tmp" / "fennu" / extract::kVoiceGroup;
        std::error_code ec;
        for (const auto& entry : fs::directory_iterator(group, ec)) found.push_back(entry.path());
        return found;
    }

    Instant now{};
    bool privacy = false;
    std::vector<std::move_only_function<void(std::stop_token)>> monitors;
    std::vector<std::string> windows;
    std::vector<std::string> notices;
    Voice voice;
};

}  // namespace fennu::desktop::voice::testing
