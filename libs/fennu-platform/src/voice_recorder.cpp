#include "fennu/platform/voice_recorder.hpp"

#include <fcntl.h>
#include <pulse/error.h>
#include <pulse/simple.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <utility>
#include <variant>

#include "fennu/base/disk_room.hpp"
#include "fennu/base/durable_file.hpp"
#include "fennu/base/try.hpp"
#include "glib_util.hpp"
#include "wav_format.hpp"

namespace fennu::platform {

namespace {

// A reply that its waiter may give up on: once the wait has timed out, the answer is refused, so
// the worker knows the caller was told the command failed.
template <typename T>
class OneSlot {
  public:
    // False when the waiter has given up.
    bool put(T value) {
        std::lock_guard l(mutex_);
        if (abandoned_) return false;
        value_ = std::move(value);
        ready_.notify_all();
        return true;
    }
    std::optional<T> wait(int64_t timeout_ms) {
        std::unique_lock l(mutex_);
        if (!ready_.wait_for(l, std::chrono::milliseconds(timeout_ms),
                             [&] { return value_.has_value(); })) {
            abandoned_ = true;
            return std::nullopt;
        }
        return std::move(value_);
    }
    bool abandoned() {
        std::lock_guard l(mutex_);
        return abandoned_;
    }

  private:
    std::mutex mutex_;
    std::condition_variable ready_;
    std::optional<T> value_;
    bool abandoned_ = false;
};

using Outcome = std::expected<void, PlatformError>;

struct StartCommand {
    std::string path;
    std::shared_ptr<OneSlot<Outcome>> reply;
};
struct StopCommand {
    std::shared_ptr<OneSlot<Outcome>> reply;
};
using Command = std::variant<StartCommand, StopCommand>;

constexpr std::size_t kChunkSamples = wav_format::kSampleRate / 20;  // 50 ms

PlatformError error(PlatformError::Kind kind) {
    return PlatformError{kind};
}

}  // namespace

struct RecorderQueue {
    std::mutex mutex;
    std::condition_variable changed;
    std::deque<Command> commands;
    bool closed = false;
    // The meter's level, published by the worker after each chunk: the meter is polled from the
    // window's thread, which must never wait for a worker stuck in a read.
    std::atomic<float> level{0.0f};
    // Set by the worker when the recording last started ended for want of room; read by pollers.
    std::atomic<bool> out_of_room{false};

    bool push(Command command) {
        std::lock_guard l(mutex);
        if (closed) return false;
        commands.push_back(std::move(command));
        changed.notify_all();
        return true;
    }
    void close() {
        std::lock_guard l(mutex);
        closed = true;
        changed.notify_all();
    }
    // Blocks when asked to; nothing once closed and drained, or when empty and not blocking.
    std::optional<Command> pop(bool block) {
        std::unique_lock l(mutex);
        if (block) changed.wait(l, [&] { return closed || !commands.empty(); });
        if (commands.empty()) return std::nullopt;
        Command c = std::move(commands.front());
        commands.pop_front();
        return c;
    }
    bool is_closed() {
        std::lock_guard l(mutex);
        return closed && commands.empty();
    }
};

float level_for_decibels(float decibels) {
    if (std::isnan(decibels)) return 0.0f;
    const float level = (decibels + 50.0f) / 50.0f;
    return level < 0.0f ? 0.0f : (level > 1.0f ? 1.0f : level);
}

float average_decibels(std::span<const int16_t> samples) {
    if (samples.empty()) return -INFINITY;
    double sum = 0;
    for (int16_t s : samples) sum += double(s) * double(s);
    const double rms = std::sqrt(sum / double(samples.size())) / 32768.0;
    return rms > 0 ? static_cast<float>(20.0 * std::log10(rms)) : -INFINITY;
}

// ---- the callers' side ----

struct LinuxVoiceRecorder::Sender {
    explicit Sender(std::shared_ptr<RecorderQueue> q) : queue(std::move(q)) {}
    Sender(const Sender&) = delete;
    Sender& operator=(const Sender&) = delete;
    ~Sender() { queue->close(); }
    std::shared_ptr<RecorderQueue> queue;
};

LinuxVoiceRecorder::LinuxVoiceRecorder(std::shared_ptr<RecorderQueue> queue,
                                       RecorderOptions options)
    : sender_(std::make_shared<Sender>(std::move(queue))), options_(options) {}

std::expected<void, PlatformError> LinuxVoiceRecorder::start(std::string_view path) {
    auto reply = std::make_shared<OneSlot<Outcome>>();
    if (!sender_->queue->push(StartCommand{std::string(path), reply}))
        return std::unexpected(error(PlatformError::Kind::NoWorker));
    return reply->wait(options_.reply_timeout_ms)
        .value_or(std::unexpected(error(PlatformError::Kind::NoWorker)));
}

std::expected<void, PlatformError> LinuxVoiceRecorder::stop() {
    auto reply = std::make_shared<OneSlot<Outcome>>();
    if (!sender_->queue->push(StopCommand{reply}))
        return std::unexpected(error(PlatformError::Kind::NoWorker));
    return reply->wait(options_.reply_timeout_ms)
        .value_or(std::unexpected(error(PlatformError::Kind::NoWorker)));
}

float LinuxVoiceRecorder::level() {
    return sender_->queue->level.load(std::memory_order_relaxed);
}

bool LinuxVoiceRecorder::out_of_room() {
    return sender_->queue->out_of_room.load(std::memory_order_relaxed);
}

RecorderChannel make_voice_recorder(std::shared_ptr<AudioSource> source, RecorderOptions options) {
    auto queue = std::make_shared<RecorderQueue>();
    return {LinuxVoiceRecorder(queue, options),
            RecorderReceiver(queue, std::move(source), options.env)};
}

// ---- the worker ----

namespace {

// How a recording's file ended: whole; cut where its disk ran out of room, but complete and
// named; or lost.
enum class Ending { Whole, NoRoom, Lost };

// Room kept beside a recording for the rewrite of its header when it ends: on a copy-on-write or
// network file system a write in place needs new room even where the file has its bytes, and a
// disk the recording filled has none left.
constexpr uint64_t kHeaderRoomBytes = 64 * 1024;
constexpr std::string_view kHeaderRoomSuffix = ".header-room";

// Written as "{path}.new" while recording and given its name, complete and flushed, when the
// recording ends: the path never holds a recording cut short by a crash, nor one that lost a
// write: that file is removed, and the recording reported failed. A write the disk has no room
// for is not lost speech: the file keeps every chunk written whole before it and is named, even
// when its sizes or its flush then find no room either.
class WavWriter {
  public:
    static std::expected<WavWriter, PlatformError> create(base::Env& env, const std::string& path) {
        auto file = base::DurableFile::replace(env, path, "recording");
        if (!file)
            return std::unexpected(error(base::is_no_room(file.error())
                                             ? PlatformError::Kind::DiskFull
                                             : PlatformError::Kind::RecordFailed));
        WavWriter w(env, std::move(*file), path + std::string(kHeaderRoomSuffix));
        w.reserve_header_room();
        const auto h = wav_format::header(0);
        if (!w.write_all(h.data(), h.size()))
            return std::unexpected(error(w.no_room_ ? PlatformError::Kind::DiskFull
                                                    : PlatformError::Kind::RecordFailed));
        return w;
    }
    WavWriter(WavWriter&& o) noexcept
        : env_(o.env_),
          file_(std::exchange(o.file_, std::nullopt)),
          room_(std::move(o.room_)),
          room_held_(std::exchange(o.room_held_, false)),
          data_bytes_(o.data_bytes_),
          failed_(o.failed_),
          no_room_(o.no_room_) {}
    WavWriter& operator=(WavWriter&&) = delete;
    ~WavWriter() {
        (void)finish();
        free_header_room();
    }

    // False when the samples could not be written; the recording then ends.
    bool append(std::span<const int16_t> samples) {
        const uint64_t bytes = samples.size() * sizeof(int16_t);
        if (failed_ || no_room_) return false;
        if (data_bytes_ + bytes > wav_format::kMaxDataBytes) return true;
        // The file is little-endian, as is every machine this runs on.
        if (!write_all(reinterpret_cast<const uint8_t*>(samples.data()), bytes)) return false;
        data_bytes_ += bytes;
        return true;
    }

    // Writes the final sizes and gives the file its name; Lost (and no file) when a write
    // failed other than for room.
    Ending finish() {
        if (file_) {
            free_header_room();
            // A chunk cut by the full disk goes: shrinking the file needs no room.
            if (no_room_ && !failed_ &&
                !env_->truncate(file_->fd(), wav_format::header(0).size() + data_bytes_))
                failed_ = true;
            const auto h = wav_format::header(static_cast<uint32_t>(data_bytes_));
            if (!failed_) {
                if (::lseek(file_->fd(), 0, SEEK_SET) != 0) {
                    failed_ = true;
                } else if (auto wrote = env_->write(file_->fd(), {h.data(), h.size()}); !wrote) {
                    // Without room for its sizes it is kept with the header it had.
                    if (!no_room_ || !base::is_no_room(wrote.error())) failed_ = true;
                }
            }
            if (!failed_) {
                if (auto committed = file_->commit(); !committed && !file_->in_place()) {
                    const bool keep = no_room_ && base::is_no_room(committed.error()) &&
                                      file_->keep_unflushed().has_value();
                    if (!keep) failed_ = true;
                }
            }
            file_.reset();  // removes what a failed recording wrote
        }
        return failed_ ? Ending::Lost : no_room_ ? Ending::NoRoom : Ending::Whole;
    }

  private:
    WavWriter(base::Env& env, base::DurableFile file, std::string room)
        : env_(&env), file_(std::move(file)), room_(std::move(room)) {}
    bool write_all(const uint8_t* p, std::size_t n) {
        if (auto wrote = file_->write({p, n}); !wrote) {
            (base::is_no_room(wrote.error()) ? no_room_ : failed_) = true;
            return false;
        }
        return true;
    }
    // Taken before the recording can fill the disk; a recording without it still records.
    void reserve_header_room() {
        auto fd = env_->create_new(room_, 0600);
        if (!fd) return;
        room_held_ = true;
        if (!env_->reserve(fd->get(), kHeaderRoomBytes)) free_header_room();
    }
    void free_header_room() {
        if (std::exchange(room_held_, false)) (void)env_->remove(room_);
    }

    base::Env* env_;
    std::optional<base::DurableFile> file_;
    std::string room_;
    bool room_held_ = false;
    uint64_t data_bytes_ = 0;
    bool failed_ = false;
    bool no_room_ = false;
};

struct Recording {
    std::unique_ptr<AudioInput> input;
    WavWriter file;
};

class Worker {
  public:
    Worker(AudioSource& source, base::Env& env, RecorderQueue& queue)
        : source_(source), env_(env), queue_(queue) {}

    void handle(Command& command) {
        std::visit([this](auto& c) { on(c); }, command);
    }

    bool recording() const { return current_.has_value(); }

    // Reads one chunk into the file. A failed input ends the recording early with its file
    // complete, and the next stop still reports it stopped; a failed write ends it too, and the
    // next stop reports how its file ended.
    void pump() {
        int16_t samples[kChunkSamples];
        if (!current_->input->read(samples) || !current_->file.append(samples)) {
            ended_ = close();
            ended_early_ = true;
            if (ended_ == Ending::NoRoom) queue_.out_of_room.store(true, std::memory_order_relaxed);
            return;
        }
        queue_.level.store(level_for_decibels(average_decibels(samples)),
                           std::memory_order_relaxed);
    }

    // Ends the recording, telling how its file ended. The meter falls to 0 before any caller
    // hears that the recording has ended.
    Ending close() {
        Ending ending = Ending::Whole;
        if (current_) ending = current_->file.finish();
        current_.reset();
        queue_.level.store(0.0f, std::memory_order_relaxed);
        return ending;
    }

  private:
    // A start whose caller stopped waiting was reported as failed: it must not leave the
    // microphone on, so it is dropped, or ended as soon as its answer is refused.
    void on(StartCommand& c) {
        (void)close();
        ended_early_ = false;
        queue_.out_of_room.store(false, std::memory_order_relaxed);
        if (c.reply->abandoned()) return;
        if (!c.reply->put(begin(c.path))) (void)close();
    }
    void on(StopCommand& c) {
        Ending ending = Ending::Whole;
        if (current_) {
            ending = close();
        } else if (std::exchange(ended_early_, false)) {
            ending = ended_;
        } else {
            c.reply->put(std::unexpected(error(PlatformError::Kind::NotRecording)));
            return;
        }
        switch (ending) {
            case Ending::Whole:
                c.reply->put({});
                break;
            case Ending::NoRoom:
                c.reply->put(std::unexpected(error(PlatformError::Kind::DiskFull)));
                break;
            case Ending::Lost:
                c.reply->put(std::unexpected(error(PlatformError::Kind::RecordFailed)));
                break;
        }
    }

    Outcome begin(const std::string& path) {
        if (path.empty() || path.find('\0') != std::string::npos || !is_valid_utf8(path))
            return std::unexpected(error(PlatformError::Kind::RecordFailed));
        auto input = FENNU_TRY(source_.open());
        auto file = WavWriter::create(env_, path);
        if (!file) return std::unexpected(file.error());
        current_.emplace(Recording{std::move(input), std::move(*file)});
        return {};
    }

    AudioSource& source_;
    base::Env& env_;
    RecorderQueue& queue_;
    std::optional<Recording> current_;
    // The recording that was last started ended before any stop came (ended_ says how).
    bool ended_early_ = false;
    Ending ended_ = Ending::Whole;
};

class PulseInput final : public AudioInput {
  public:
    explicit PulseInput(pa_simple* stream) : stream_(stream) {}
    ~PulseInput() override { pa_simple_free(stream_); }
    std::expected<void, PlatformError> read(std::span<int16_t> samples) override {
        int err = 0;
        if (pa_simple_read(stream_, samples.data(), samples.size_bytes(), &err) < 0)
            return std::unexpected(error(PlatformError::Kind::RecordFailed));
        return {};
    }

  private:
    pa_simple* stream_;
};

class PulseSource final : public AudioSource {
  public:
    std::expected<std::unique_ptr<AudioInput>, PlatformError> open() override {
        const pa_sample_spec sample_format{PA_SAMPLE_S16LE, wav_format::kSampleRate,
                                           wav_format::kChannels};
        pa_buffer_attr attr;
        attr.maxlength = static_cast<uint32_t>(-1);
        attr.tlength = attr.prebuf = attr.minreq = static_cast<uint32_t>(-1);
        attr.fragsize = kChunkSamples * sizeof(int16_t);
        int err = 0;
        pa_simple* stream = pa_simple_new(nullptr, "Fennu", PA_STREAM_RECORD, nullptr, "Voice note",
                                          &sample_format, nullptr, &attr, &err);
        if (!stream) {
            const bool no_server = err == PA_ERR_CONNECTIONREFUSED || err == PA_ERR_INVALIDSERVER ||
                                   err == PA_ERR_CONNECTIONTERMINATED;
            return std::unexpected(error(no_server ? PlatformError::Kind::NoAudioServer
                                                   : PlatformError::Kind::RecordFailed));
        }
        return std::make_unique<PulseInput>(stream);
    }
};

}  // namespace

std::shared_ptr<AudioSource> pulse_audio_source() {
    return std::make_shared<PulseSource>();
}

// GCC 12 at -O3 takes the inlined destructor of the worker's empty optional recording for a read
// of uninitialised members (-Wmaybe-uninitialized): a false alarm, silenced for this one function.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
void run_voice_recorder(RecorderReceiver receiver) {
    RecorderQueue& queue = receiver.queue();
    Worker worker(receiver.source(), receiver.env(), queue);
    for (;;) {
        // While recording, commands are looked at between chunks (every 50 ms at most).
        auto command = queue.pop(!worker.recording());
        if (command) {
            worker.handle(*command);
            continue;
        }
        if (queue.is_closed()) break;
        if (worker.recording()) worker.pump();
    }
    (void)worker.close();
}
#pragma GCC diagnostic pop

}  // namespace fennu::platform
