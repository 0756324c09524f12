#include "fennu/platform/voice_recorder.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include "fennu/base/testing/fault_env.hpp"
#include "fennu/base/testing/files.hpp"
#include "fennu/base/testing/small_disk.hpp"
#include "wav_check.hpp"

namespace fennu::platform {
namespace {

using base::testing::TempDir;
using testing::read_wav;
using namespace std::chrono_literals;

// A sine tone of the given amplitude, a little faster than real time.
class ToneInput final : public AudioInput {
  public:
    ToneInput(int16_t amplitude, int fail_after) : amplitude_(amplitude), left_(fail_after) {}
    std::expected<void, PlatformError> read(std::span<int16_t> samples) override {
        if (left_-- == 0) return std::unexpected(PlatformError{PlatformError::Kind::RecordFailed});
        std::this_thread::sleep_for(1ms);
        for (auto& s : samples)
            s = static_cast<int16_t>(amplitude_ * std::sin(phase_++ * 2 * M_PI * 440 / 16000));
        return {};
    }

  private:
    int16_t amplitude_;
    int left_;
    uint64_t phase_ = 0;
};

class ToneSource final : public AudioSource {
  public:
    std::atomic<bool> server_running{true};
    int16_t amplitude = 16000;
    int fail_after = -1;
    std::expected<std::unique_ptr<AudioInput>, PlatformError> open() override {
        if (!server_running)
            return std::unexpected(PlatformError{PlatformError::Kind::NoAudioServer});
        return std::make_unique<ToneInput>(amplitude, fail_after);
    }
};

struct RecorderTest : ::testing::Test {
    TempDir dir;
    std::shared_ptr<ToneSource> source = std::make_shared<ToneSource>();
    std::optional<LinuxVoiceRecorder> recorder;
    std::thread worker;

    void SetUp() override {
        auto channel = make_voice_recorder(source);
        recorder.emplace(std::move(channel.recorder));
        worker = std::thread(run_voice_recorder, std::move(channel.receiver));
    }
    void TearDown() override {
        recorder.reset();
        worker.join();  // the last sender gone ends the worker
    }
    // Waits (bounded) until some sound has been metered.
    float wait_for_level() {
        const auto deadline = std::chrono::steady_clock::now() + 10s;
        float level = 0;
        while ((level = recorder->level()) == 0.0f && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(2ms);
        return level;
    }
    // Waits (bounded) until the meter falls back to 0, as when the recording has ended.
    void wait_until_silent() {
        const auto deadline = std::chrono::steady_clock::now() + 10s;
        while (recorder->level() > 0.0f && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(2ms);
    }
    std::string path(const std::string& name) { return (dir / name).string(); }
};

TEST_F(RecorderTest, NothingRecording) {
    EXPECT_EQ(recorder->stop().error().kind(), PlatformError::Kind::NotRecording);
    EXPECT_EQ(recorder->level(), 0.0f);
    EXPECT_EQ(recorder->permission(), Permission::Allowed);
    EXPECT_EQ(recorder->ensure_access(), Permission::Allowed);
}

TEST_F(RecorderTest, RecordsAWavFileAndReportsTheLevel) {
    ASSERT_TRUE(recorder->start(path("voice.wav")));
    const float level = wait_for_level();
    // A sine of half full scale averages about -9 dB.
    EXPECT_NEAR(level, level_for_decibels(-9.03f), 0.02f);
    ASSERT_TRUE(recorder->stop());
    EXPECT_EQ(recorder->level(), 0.0f);
    const auto samples = read_wav(dir / "voice.wav");
    EXPECT_GE(samples.size(), 800u);
    EXPECT_EQ(base::testing::mode_of(dir / "voice.wav") & 0777, 0600);
    EXPECT_EQ(recorder->stop().error().kind(), PlatformError::Kind::NotRecording);
}

// The file takes its name only when complete, so a crash never leaves a recording cut short
// under it; nothing is left beside it.
TEST_F(RecorderTest, TheFileAppearsWholeWhenTheRecordingEnds) {
    ASSERT_TRUE(recorder->start(path("voice.wav")));
    wait_for_level();
    EXPECT_FALSE(std::filesystem::exists(dir / "voice.wav"));
    ASSERT_TRUE(recorder->stop());
    EXPECT_FALSE(read_wav(dir / "voice.wav").empty());
    EXPECT_EQ(base::testing::file_names(dir.path()), std::vector<std::string>{"voice.wav"});
}

TEST_F(RecorderTest, StartWhileRecordingClosesTheFirstFile) {
    ASSERT_TRUE(recorder->start(path("first.wav")));
    wait_for_level();
    ASSERT_TRUE(recorder->start(path("second.wav")));
    EXPECT_FALSE(read_wav(dir / "first.wav").empty());  // complete, sizes written
    wait_for_level();
    ASSERT_TRUE(recorder->stop());
    EXPECT_FALSE(read_wav(dir / "second.wav").empty());
}

TEST_F(RecorderTest, BadStartsLeaveNothingRecording) {
    ASSERT_TRUE(recorder->start(path("first.wav")));
    for (const std::string& bad :
         {path("no such folder/voice.wav"), path("bad\xff.wav"), std::string()}) {
        SCOPED_TRACE(bad);
        EXPECT_EQ(recorder->start(bad).error().kind(), PlatformError::Kind::RecordFailed);
        EXPECT_EQ(recorder->level(), 0.0f);
        EXPECT_EQ(recorder->stop().error().kind(), PlatformError::Kind::NotRecording);
    }
    read_wav(dir / "first.wav");  // the recording that was running was closed properly

    source->server_running = false;
    auto no_server = recorder->start(path("voice.wav"));
    EXPECT_EQ(no_server.error().kind(), PlatformError::Kind::NoAudioServer);
    EXPECT_EQ(no_server.error().message(),
              "no audio server is running, so nothing can be recorded");
    EXPECT_FALSE(std::filesystem::exists(dir / "voice.wav"));
}

TEST_F(RecorderTest, LostInputEndsTheRecordingEarlyWithItsFileComplete) {
    source->fail_after = 40;
    ASSERT_TRUE(recorder->start(path("voice.wav")));
    EXPECT_GT(wait_for_level(), 0.0f);
    wait_until_silent();
    // The note ended early but is whole: stopping it succeeds, once.
    EXPECT_TRUE(recorder->stop());
    EXPECT_EQ(read_wav(dir / "voice.wav").size(), 40u * 800u);
    EXPECT_EQ(recorder->stop().error().kind(), PlatformError::Kind::NotRecording);

    // An early end belongs to its own recording: a later start that fails leaves none to stop.
    ASSERT_TRUE(recorder->start(path("second.wav")));
    EXPECT_GT(wait_for_level(), 0.0f);
    wait_until_silent();
    EXPECT_EQ(recorder->start(path("no such folder/voice.wav")).error().kind(),
              PlatformError::Kind::RecordFailed);
    EXPECT_EQ(recorder->stop().error().kind(), PlatformError::Kind::NotRecording);
}

TEST(RecorderLifetimeTest, LastSenderGoneEndsTheWorkerAndClosesTheFile) {
    TempDir dir;
    auto channel = make_voice_recorder(std::make_shared<ToneSource>());
    std::optional<LinuxVoiceRecorder> first(std::move(channel.recorder));
    std::optional<LinuxVoiceRecorder> copy(*first);
    std::atomic<bool> ended{false};
    std::thread worker([&, receiver = std::move(channel.receiver)] {
        run_voice_recorder(receiver);
        ended = true;
    });
    auto started = first->start((dir / "voice.wav").string());
    EXPECT_TRUE(started) << started.error().message();
    first.reset();
    EXPECT_GT(copy->level() + 1.0f, 0.0f);  // the copy still reaches the worker
    EXPECT_FALSE(ended);
    copy.reset();
    worker.join();
    EXPECT_TRUE(ended);
    read_wav(dir / "voice.wav");
}

TEST(RecorderLifetimeTest, AWorkerThatNeverAnswersIsABoundedWait) {
    TempDir dir;
    auto channel = make_voice_recorder(std::make_shared<ToneSource>(), {.reply_timeout_ms = 50});
    EXPECT_EQ(channel.recorder.start((dir / "voice.wav").string()).error().kind(),
              PlatformError::Kind::NoWorker);
    EXPECT_FALSE(std::filesystem::exists(dir / "voice.wav"));
    EXPECT_EQ(channel.recorder.stop().error().kind(), PlatformError::Kind::NoWorker);
    EXPECT_EQ(channel.recorder.level(), 0.0f);
}

// Opening waits until the test lets it go, as a slow audio server would; counts the inputs made
// and those still open.
class GatedSource final : public AudioSource {
  public:
    std::expected<std::unique_ptr<AudioInput>, PlatformError> open() override {
        std::unique_lock l(mutex_);
        entered_ = true;
        changed_.notify_all();
        changed_.wait(l, [&] { return released_; });
        ++made_;
        ++open_;
        return std::make_unique<Input>(*this);
    }
    void wait_until_entered() {
        std::unique_lock l(mutex_);
        changed_.wait(l, [&] { return entered_; });
    }
    void release() {
        std::lock_guard l(mutex_);
        released_ = true;
        changed_.notify_all();
    }
    // Bounded: true once every input made has been closed again.
    bool wait_until_all_closed() {
        std::unique_lock l(mutex_);
        return changed_.wait_for(l, 10s, [&] { return made_ > 0 && open_ == 0; });
    }
    int made() {
        std::lock_guard l(mutex_);
        return made_;
    }

  private:
    class Input final : public AudioInput {
      public:
        explicit Input(GatedSource& source) : source_(source) {}
        ~Input() override {
            std::lock_guard l(source_.mutex_);
            --source_.open_;
            source_.changed_.notify_all();
        }
        std::expected<void, PlatformError> read(std::span<int16_t> samples) override {
            std::this_thread::sleep_for(1ms);
            for (auto& s : samples) s = 8000;
            return {};
        }

      private:
        GatedSource& source_;
    };

    std::mutex mutex_;
    std::condition_variable changed_;
    bool entered_ = false, released_ = false;
    int made_ = 0, open_ = 0;
};

TEST(RecorderLifetimeTest, AStartAnsweredTooLateLeavesTheMicrophoneOff) {
    TempDir dir;
    auto source = std::make_shared<GatedSource>();
    auto channel = make_voice_recorder(source, {.reply_timeout_ms = 100});
    std::thread worker(run_voice_recorder, std::move(channel.receiver));
    {
        LinuxVoiceRecorder recorder = std::move(channel.recorder);
        // The worker is inside the slow open when the first caller gives up; the second start
        // is still queued when its caller gives up.
        auto first = std::async(std::launch::async,
                                [&] { return recorder.start((dir / "first.wav").string()); });
        source->wait_until_entered();
        EXPECT_EQ(first.get().error().kind(), PlatformError::Kind::NoWorker);
        EXPECT_EQ(recorder.start((dir / "second.wav").string()).error().kind(),
                  PlatformError::Kind::NoWorker);
        source->release();

        EXPECT_TRUE(source->wait_until_all_closed());
        EXPECT_EQ(recorder.stop().error().kind(), PlatformError::Kind::NotRecording);
        EXPECT_EQ(source->made(), 1);  // the queued start never opened the input
        EXPECT_FALSE(std::filesystem::exists(dir / "second.wav"));
    }
    worker.join();
}

// Gives one loud chunk, then blocks in the next read until let go, as a stalled audio server
// does.
class StallingSource final : public AudioSource {
  public:
    std::expected<std::unique_ptr<AudioInput>, PlatformError> open() override {
        return std::make_unique<Input>(*this);
    }
    void wait_until_stalled() {
        std::unique_lock l(mutex_);
        changed_.wait(l, [&] { return stalled_; });
    }
    void release() {
        std::lock_guard l(mutex_);
        released_ = true;
        changed_.notify_all();
    }

  private:
    class Input final : public AudioInput {
      public:
        explicit Input(StallingSource& source) : source_(source) {}
        std::expected<void, PlatformError> read(std::span<int16_t> samples) override {
            if (reads_++ == 0) {
                for (auto& s : samples) s = -32768;
                return {};
            }
            std::unique_lock l(source_.mutex_);
            source_.stalled_ = true;
            source_.changed_.notify_all();
            source_.changed_.wait(l, [&] { return source_.released_; });
            return std::unexpected(PlatformError{PlatformError::Kind::RecordFailed});
        }

      private:
        StallingSource& source_;
        int reads_ = 0;
    };

    std::mutex mutex_;
    std::condition_variable changed_;
    bool stalled_ = false, released_ = false;
};

// The meter is polled from the window's thread: it reads the last level even while the worker is
// stuck in a read, and never waits for the worker's answer.
TEST(RecorderLifetimeTest, TheLevelIsReadWhileTheWorkerIsStuck) {
    TempDir dir;
    auto source = std::make_shared<StallingSource>();
    auto channel = make_voice_recorder(source, {.reply_timeout_ms = 10'000});
    std::thread worker(run_voice_recorder, std::move(channel.receiver));
    {
        LinuxVoiceRecorder recorder = std::move(channel.recorder);
        ASSERT_TRUE(recorder.start((dir / "voice.wav").string()));
        source->wait_until_stalled();
        auto level = std::async(std::launch::async, [&] { return recorder.level(); });
        const bool answered = level.wait_for(2s) == std::future_status::ready;
        source->release();
        EXPECT_TRUE(answered);
        EXPECT_FLOAT_EQ(level.get(), 1.0f);  // the full-scale chunk before the stall
        EXPECT_TRUE(recorder.stop());        // the input's failure ended it, its file complete
        EXPECT_EQ(recorder.level(), 0.0f);
    }
    worker.join();
}

// A recording that lost a write, or whose file could not be flushed or named, is reported failed
// by its stop, and leaves no file: nothing may be kept as a recording that is not there or not
// whole.
TEST(RecorderFaultTest, ALostWriteFailsTheStopAndLeavesNoFile) {
    using base::testing::FaultOp;
    const std::pair<FaultOp, int> cases[] = {
        {FaultOp::Write, EIO}, {FaultOp::Sync, ENOSPC}, {FaultOp::Rename, ENOSPC}};
    for (const auto& [op, code] : cases) {
        SCOPED_TRACE(static_cast<int>(op));
        TempDir dir;
        base::testing::FaultEnv env;
        auto channel = make_voice_recorder(std::make_shared<ToneSource>(), {.env = &env});
        std::thread worker(run_voice_recorder, std::move(channel.receiver));
        {
            LinuxVoiceRecorder recorder = std::move(channel.recorder);
            // The header and two chunks go in; the third chunk's write fails.
            env.fail(op, code, op == FaultOp::Write ? 4 : 1);
            ASSERT_TRUE(recorder.start((dir / "voice.wav").string()));
            const auto deadline = std::chrono::steady_clock::now() + 10s;
            // A lost write ends the recording at once; the others fail only when it ends.
            auto far_enough = [&] {
                return op == FaultOp::Write ? env.failures() == 1 : env.calls(FaultOp::Write) >= 3;
            };
            while (!far_enough() && std::chrono::steady_clock::now() < deadline)
                std::this_thread::sleep_for(2ms);
            const auto stopped = recorder.stop();
            EXPECT_FALSE(stopped.has_value());
            if (!stopped) {
                EXPECT_EQ(stopped.error().kind(), PlatformError::Kind::RecordFailed);
            }
            EXPECT_FALSE(recorder.out_of_room());
            EXPECT_EQ(env.failures(), 1);
            EXPECT_EQ(base::testing::file_names(dir.path()), std::vector<std::string>{});
            EXPECT_EQ(recorder.stop().error().kind(), PlatformError::Kind::NotRecording);
        }
        worker.join();
    }
}

// A recording cut back where its disk ran out of room has its sizes written in place, then is
// flushed: on a copy-on-write or network file system either may need room that the full disk has
// not. Room kept beside the recording from its start is freed first; should the rewrite or the
// flush still find none, the file is kept as it was written rather than lost whole.
TEST(RecorderFaultTest, ARecordingCutBackByAFullDiskIsKeptWhenItsEndFindsNoRoom) {
    using base::testing::FaultOp;
    using base::testing::file_names;
    struct Case {
        std::string name;
        FaultOp op;  // fails for room once the recording is cut back
        bool sizes_written;
    };
    const Case cases[] = {{"the flush", FaultOp::Sync, true},
                          {"the rewrite of the sizes", FaultOp::Write, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        base::testing::FaultEnv env;
        auto channel = make_voice_recorder(std::make_shared<ToneSource>(), {.env = &env});
        std::thread worker(run_voice_recorder, std::move(channel.receiver));
        {
            LinuxVoiceRecorder recorder = std::move(channel.recorder);
            const std::filesystem::path file = dir / "voice.wav";
            std::vector<std::string> at_the_cut;
            env.before(FaultOp::Truncate, [&] {
                at_the_cut = file_names(dir.path());
                if (c.op == FaultOp::Write) env.fail(FaultOp::Write, ENOSPC);
            });
            // The header and two chunks go in; the third finds the disk full. The first flush is
            // the one at the end.
            env.fail(FaultOp::Write, ENOSPC, 4);
            if (c.op == FaultOp::Sync) env.fail(FaultOp::Sync, ENOSPC);
            // No ASSERT in here: the worker must be joined however the case ends.
            EXPECT_TRUE(recorder.start(file.string()));
            EXPECT_EQ(file_names(dir.path()).size(), 2u) << "no room kept beside the recording";
            const auto deadline = std::chrono::steady_clock::now() + 10s;
            while (env.failures() == 0 && std::chrono::steady_clock::now() < deadline)
                std::this_thread::sleep_for(2ms);
            const auto stopped = recorder.stop();
            EXPECT_FALSE(stopped.has_value());
            if (!stopped) {
                EXPECT_EQ(stopped.error().kind(), PlatformError::Kind::DiskFull);
            }
            EXPECT_EQ(at_the_cut, std::vector<std::string>{"voice.wav.new"})
                << "the room kept for the end was not freed first";
            EXPECT_EQ(env.failures(), 2);
            EXPECT_EQ(file_names(dir.path()), std::vector<std::string>{"voice.wav"});
            constexpr uint64_t kChunkBytes = 1'600;
            std::error_code missing;
            EXPECT_EQ(std::filesystem::file_size(file, missing), 44 + 2 * kChunkBytes);
            if (c.sizes_written) {
                EXPECT_EQ(testing::read_wav(file).size(), 2 * kChunkBytes / 2);
            }
        }
        worker.join();
    }
}

// A recording that fills its disk is no lost speech: it ends there, says so at once, and its
// file, complete and named, keeps what was recorded until then; a start on a disk with no room
// for a file at all says the disk is full.
TEST(RecorderFaultTest, ARecordingThatFillsItsDiskKeepsWhatWasRecorded) {
    TempDir dir;
    base::testing::SmallDisk disk(dir / "disk", "4m");
    if (!disk.mounted()) GTEST_SKIP() << "mounting a tmpfs needs root";
    auto channel = make_voice_recorder(std::make_shared<ToneSource>());
    std::thread worker(run_voice_recorder, std::move(channel.receiver));
    {
        LinuxVoiceRecorder recorder = std::move(channel.recorder);
        const std::filesystem::path file = dir / "disk" / "voice.wav";
        ASSERT_TRUE(disk.leave_free(50'000));
        ASSERT_TRUE(recorder.start(file.string()));
        const auto deadline = std::chrono::steady_clock::now() + 20s;
        while (!recorder.out_of_room() && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(2ms);
        EXPECT_TRUE(recorder.out_of_room());
        EXPECT_EQ(recorder.level(), 0.0f);
        const auto stopped = recorder.stop();
        ASSERT_FALSE(stopped.has_value());
        EXPECT_EQ(stopped.error().kind(), PlatformError::Kind::DiskFull);
        EXPECT_EQ(base::testing::file_names(dir / "disk"),
                  (std::vector<std::string>{"filler", "voice.wav"}));
        const auto samples = testing::read_wav(file);
        EXPECT_GE(samples.size(), 8'000u);  // most of the room it had
        EXPECT_LE(samples.size() * 2, 50'000u);
        EXPECT_EQ(recorder.stop().error().kind(), PlatformError::Kind::NotRecording);

        // The next start is a new recording: out of room no longer.
        std::filesystem::remove(file);
        disk.fill();
        const auto refused = recorder.start(file.string());
        ASSERT_FALSE(refused.has_value());
        EXPECT_EQ(refused.error().kind(), PlatformError::Kind::DiskFull);
        EXPECT_FALSE(recorder.out_of_room());
        disk.empty();
        ASSERT_TRUE(recorder.start(file.string()));
        EXPECT_FALSE(recorder.out_of_room());
        EXPECT_TRUE(recorder.stop());
    }
    worker.join();
}

TEST(LevelTest, DecibelsToMeter) {
    const std::pair<float, float> cases[] = {{-80.0f, 0.0f}, {-50.0f, 0.0f}, {-25.0f, 0.5f},
                                             {0.0f, 1.0f},   {6.0f, 1.0f},   {-INFINITY, 0.0f},
                                             {NAN, 0.0f}};
    for (auto [db, level] : cases) EXPECT_FLOAT_EQ(level_for_decibels(db), level) << db;

    const std::vector<int16_t> silence(800, 0), full(800, -32768);
    EXPECT_EQ(average_decibels(silence), -INFINITY);
    EXPECT_NEAR(average_decibels(full), 0.0f, 1e-4);
}

}  // namespace
}  // namespace fennu::platform
