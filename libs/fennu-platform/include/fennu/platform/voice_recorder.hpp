#pragma once
// Records the microphone into a WAV file (16 kHz, mono, 16-bit) for voice notes and spoken
// searches, and reports the input level for the meter. One worker thread owns the recording;
// every other thread reaches it through `VoiceRecorder`, which sends it commands and waits,
// always for a bounded time, for the answer. The level needs no answer: the worker publishes it.

#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "fennu/base/env.hpp"
#include "fennu/platform/error.hpp"

namespace fennu::platform {

enum class Permission : uint8_t { Allowed = 0, NotAllowed = 1, NotAsked = 2 };

class VoiceRecorder {
  public:
    virtual ~VoiceRecorder() = default;
    // Linux has no microphone permission: both read as allowed.
    virtual Permission ensure_access() = 0;
    virtual Permission permission() = 0;
    // Stops a recording in progress (its file complete) before starting the new one. A start
    // not answered within the reply time-out fails and records nothing; DiskFull when the disk
    // has no room for the file's first bytes.
    [[nodiscard]] virtual std::expected<void, PlatformError> start(std::string_view path) = 0;
    // Also succeeds for a recording that the input's failure ended early (its file complete).
    // DiskFull when the disk ran out of room: the recording ended there, and its file, complete,
    // holds what was recorded until then. Any other failure: the file could not be written
    // whole, and no file is left.
    [[nodiscard]] virtual std::expected<void, PlatformError> stop() = 0;
    // From 0.0 (silence, or nothing recording) to 1.0. Never waits: it is polled from the
    // window's thread.
    virtual float level() = 0;
    // The recording last started has ended because its disk ran out of room (its stop will say
    // DiskFull). Never waits.
    virtual bool out_of_room() { return false; }
};

// Where the samples come from: 16 kHz mono signed 16-bit, read in blocking chunks.
class AudioInput {
  public:
    virtual ~AudioInput() = default;
    [[nodiscard]] virtual std::expected<void, PlatformError> read(std::span<int16_t> samples) = 0;
};

class AudioSource {
  public:
    virtual ~AudioSource() = default;
    [[nodiscard]] virtual std::expected<std::unique_ptr<AudioInput>, PlatformError> open() = 0;
};

// The PulseAudio server's default input (PipeWire serves the same protocol).
std::shared_ptr<AudioSource> pulse_audio_source();

struct RecorderOptions {
    // How long a caller waits for the worker's answer before reporting it gone.
    int64_t reply_timeout_ms = 10'000;
    // Where the recordings are written; the real file system when none.
    base::Env* env = nullptr;
};

struct RecorderQueue;

// The worker's end of the command channel.
class RecorderReceiver {
  public:
    explicit RecorderReceiver(std::shared_ptr<RecorderQueue> queue,
                              std::shared_ptr<AudioSource> source, base::Env* env = nullptr)
        : queue_(std::move(queue)), source_(std::move(source)), env_(env) {}
    RecorderQueue& queue() const { return *queue_; }
    AudioSource& source() const { return *source_; }
    base::Env& env() const { return env_ ? *env_ : base::Env::real(); }

  private:
    std::shared_ptr<RecorderQueue> queue_;
    std::shared_ptr<AudioSource> source_;
    base::Env* env_;
};

// The callers' end. Copies share one sender; when the last copy goes, the worker ends (closing
// any recording's file properly).
class LinuxVoiceRecorder final : public VoiceRecorder {
  public:
    LinuxVoiceRecorder(std::shared_ptr<RecorderQueue> queue, RecorderOptions options);

    Permission ensure_access() override { return Permission::Allowed; }
    Permission permission() override { return Permission::Allowed; }
    std::expected<void, PlatformError> start(std::string_view path) override;
    std::expected<void, PlatformError> stop() override;
    float level() override;
    bool out_of_room() override;

  private:
    struct Sender;
    std::shared_ptr<Sender> sender_;
    RecorderOptions options_;
};

struct RecorderChannel {
    LinuxVoiceRecorder recorder;
    RecorderReceiver receiver;
};

RecorderChannel make_voice_recorder(std::shared_ptr<AudioSource> source = pulse_audio_source(),
                                    RecorderOptions options = {});

// The worker thread's body: handles commands in arrival order until every sender is gone.
void run_voice_recorder(RecorderReceiver receiver);

// The meter's level for an average power in decibels below full scale: -50 dB or lower is 0,
// 0 dB or more is 1.
float level_for_decibels(float decibels);
// The average power of the samples in decibels below full scale (minus infinity for silence).
float average_decibels(std::span<const int16_t> samples);

}  // namespace fennu::platform
