// The recorder against a real PulseAudio server (run_with_pulse.sh starts it with a test tone).

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <thread>

#include "fennu/base/testing/files.hpp"
#include "fennu/platform/voice_recorder.hpp"
#include "wav_check.hpp"

namespace fennu::platform {
namespace {

using namespace std::chrono_literals;

// Recording runs on the worker thread while this thread starts it, polls the meter and stops it.
// The file is read back only after the worker has been joined.
TEST(PulseRecorderTest, RecordsTheToneIntoAWavFileAndReportsLevels) {
    const char* ready = std::getenv("FENNU_PULSE_READY");
    if (!ready || std::string(ready) != "1") {
        const char* why = std::getenv("FENNU_PULSE_SKIP");
        GTEST_SKIP() << (why ? why : "run through run_with_pulse.sh, which starts PulseAudio");
    }
    base::testing::TempDir dir;
    auto channel = make_voice_recorder(pulse_audio_source());
    std::thread worker(run_voice_recorder, std::move(channel.receiver));
    {
        // The recorder lives in this inner scope so that it is gone before the join: the worker
        // ends only when its last sender is.
        LinuxVoiceRecorder recorder = std::move(channel.recorder);
        auto started = recorder.start((dir / "voice.wav").string());
        ASSERT_TRUE(started) << started.error().message();
        float level = 0;
        const auto deadline = std::chrono::steady_clock::now() + 15s;
        // Polls every 10 ms, for at most 15 s, since the first sound may take a while to arrive.
        while ((level = recorder.level()) < 0.3f && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(10ms);
        EXPECT_GE(level, 0.3f);  // a half-scale tone meters about 0.8
        ASSERT_TRUE(recorder.stop());
    }
    worker.join();

    const auto samples = testing::read_wav(dir / "voice.wav");
    ASSERT_GE(samples.size(), 800u);
    double sum = 0;
    // Summing squares as double avoids integer overflow; the root of their mean is about 11585 for
    // a half-scale sine, far above the limit of 1000.
    for (int16_t s : samples) sum += double(s) * s;
    EXPECT_GT(std::sqrt(sum / samples.size()), 1000.0);  // the tone, not silence
}

TEST(PulseRecorderTest, NoServerIsAClearStartFailure) {
    ::setenv("PULSE_SERVER", "unix:/nonexistent/fennu-no-pulse", 1);
    // Opened directly, with no recorder or worker, so the error checked is the source's own.
    auto input = pulse_audio_source()->open();
    ASSERT_FALSE(input.has_value());
    EXPECT_EQ(input.error().kind(), PlatformError::Kind::NoAudioServer);
}

}  // namespace
}  // namespace fennu::platform
