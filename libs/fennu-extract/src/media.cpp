// Audio and video through the FFmpeg libraries: facts, speech audio and frames.

#include "media.hpp"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/channel_layout.h>
#include <libavutil/display.h>
#include <libavutil/log.h>
#include <libswresample/swresample.h>
#include <libswscale/swscale.h>
}

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <memory>

#include "fennu/base/disk_room.hpp"
#include "fennu/base/utf8.hpp"
#include "pictures.hpp"

namespace fennu::extract {
namespace {

// Only the containers the frame sniffs for, and only local files: a crafted input must not make
// the demuxer open playlists, other files or the network.
constexpr const char* kAllowedFormats = "mov,mp4,wav,aiff,flac,caf,mp3,aac";

// The static initializer runs once per process, on the first call. FFmpeg's log level is global,
// so setting it again for each file would add nothing.
void start_ffmpeg() {
    static const bool started = [] {
        av_log_set_level(AV_LOG_QUIET);
        return true;
    }();
    (void)started;
}

// FFmpeg's free functions take the address of the pointer in order to null it. Here that is the
// deleter's own parameter, and the unique_ptr drops its copy by itself.
struct FormatCloser {
    void operator()(AVFormatContext* ctx) const { avformat_close_input(&ctx); }
};
struct CodecCloser {
    void operator()(AVCodecContext* ctx) const { avcodec_free_context(&ctx); }
};
struct FrameCloser {
    void operator()(AVFrame* frame) const { av_frame_free(&frame); }
};
struct PacketCloser {
    void operator()(AVPacket* packet) const { av_packet_free(&packet); }
};
struct SwrCloser {
    void operator()(SwrContext* ctx) const { swr_free(&ctx); }
};
struct SwsCloser {
    void operator()(SwsContext* ctx) const { sws_freeContext(ctx); }
};
using Format = std::unique_ptr<AVFormatContext, FormatCloser>;
using Codec = std::unique_ptr<AVCodecContext, CodecCloser>;
using Frame = std::unique_ptr<AVFrame, FrameCloser>;
using Packet = std::unique_ptr<AVPacket, PacketCloser>;

// Decodes the text and encodes it again: bytes that do not come back the same were not valid
// UTF-8.
bool is_valid_utf8(std::string_view text) {
    std::string again;
    for (std::size_t pos = 0; pos < text.size();)
        base::utf8::append(again, base::utf8::next(text, pos));
    return again == text;
}

Outcome<Format> open_media(const std::string& path) {
    start_ffmpeg();
    if (!is_valid_utf8(path)) return JobFailure::failed("path is not UTF-8");
    AVDictionary* options = nullptr;
    // Options have to be in the dictionary before the open call, because that is where FFmpeg
    // probes the format and opens the file.
    av_dict_set(&options, "format_whitelist", kAllowedFormats, 0);
    av_dict_set(&options, "protocol_whitelist", "file", 0);
    AVFormatContext* raw = nullptr;
    const int opened = avformat_open_input(&raw, path.c_str(), nullptr, &options);
    // FFmpeg leaves the entries it did not use in the dictionary, so it is freed whether the open
    // succeeded or not.
    av_dict_free(&options);
    if (opened < 0) return JobFailure::failed("unreadable media");
    // Ownership starts only now: on failure avformat_open_input has already freed the context
    // itself.
    Format ctx(raw);
    // Some containers say too little in their header, so FFmpeg reads some packets here to fill in
    // the stream parameters the callers rely on.
    if (avformat_find_stream_info(ctx.get(), nullptr) < 0)
        return JobFailure::failed("unreadable media");
    return ctx;
}

// Cover art appears in FFmpeg as a video stream with the attached-picture flag. Without this test
// a song with a cover would count as a video.
bool is_video(const AVStream* stream) {
    return stream->codecpar->codec_type == AVMEDIA_TYPE_VIDEO &&
           (stream->disposition & AV_DISPOSITION_ATTACHED_PIC) == 0;
}

bool is_audio(const AVStream* stream) {
    return stream->codecpar->codec_type == AVMEDIA_TYPE_AUDIO;
}

// Gives the index of the first stream the predicate accepts, or -1, which callers must test before
// indexing `streams`.
template <typename Predicate>
int first_stream(const AVFormatContext* ctx, Predicate predicate) {
    for (unsigned i = 0; i < ctx->nb_streams; ++i)
        if (predicate(ctx->streams[i])) return static_cast<int>(i);
    return -1;
}

// Copies the value, because the dictionary entry belongs to the format context and goes with it.
std::optional<std::string> metadata(const AVFormatContext* ctx, const char* key) {
    const AVDictionaryEntry* entry = av_dict_get(ctx->metadata, key, nullptr, 0);
    if (entry == nullptr || entry->value == nullptr) return std::nullopt;
    return std::string(entry->value);
}

// Seconds, or NaN when the container does not say.
double duration_seconds(const AVFormatContext* ctx, const AVStream* stream) {
    // The container's duration counts in units of AV_TIME_BASE, a millionth of a second, so
    // 2,500,000 is 2.5 seconds. A stream counts in its own time base: 90,000 units of 1/90000 are
    // one second.
    if (ctx->duration != AV_NOPTS_VALUE) return static_cast<double>(ctx->duration) / AV_TIME_BASE;
    if (stream != nullptr && stream->duration != AV_NOPTS_VALUE)
        return static_cast<double>(stream->duration) * av_q2d(stream->time_base);
    return std::nan("");
}

Outcome<Codec> open_decoder(const AVStream* stream) {
    const AVCodec* codec = avcodec_find_decoder(stream->codecpar->codec_id);
    if (codec == nullptr) return JobFailure::failed("no decoder");
    Codec ctx(avcodec_alloc_context3(codec));
    // The parameters must be copied before the decoder is opened, since many codecs need the
    // stream's setup data at that point.
    if (!ctx || avcodec_parameters_to_context(ctx.get(), stream->codecpar) < 0)
        return JobFailure::failed("no decoder");
    // Has to be set before avcodec_open2, which is where a codec sets up its threads.
    ctx->thread_count = 1;
    if (avcodec_open2(ctx.get(), codec, nullptr) < 0) return JobFailure::failed("no decoder");
    return ctx;
}

// Beyond any recording's format: a header that claims them is damaged or made to mislead, and
// the decoder would size its buffers by it.
constexpr int kMaxAudioChannels = 512;
constexpr int kMaxSampleRate = 3'072'000;

bool possible_audio(const AVStream* stream) {
    const AVCodecParameters* p = stream->codecpar;
    return p->ch_layout.nb_channels >= 1 && p->ch_layout.nb_channels <= kMaxAudioChannels &&
           p->sample_rate >= 1 && p->sample_rate <= kMaxSampleRate;
}

struct Measured {
    bool samples = false;           // some packet of a wanted stream was read
    std::optional<double> seconds;  // where the last one ends, from its stream's start
};

// Reads every packet of the wanted streams without decoding it: the length is where the content
// ends, not what the header claims (a clip can say it lasts ten hours).
Outcome<Measured> measure_streams(AVFormatContext* ctx, const std::vector<bool>& wanted) {
    Packet packet(av_packet_alloc());
    if (!packet) return JobFailure::failed("out of memory");
    // Demuxers may skip discarded streams altogether, which saves reading packets nobody asked
    // for.
    for (unsigned i = 0; i < ctx->nb_streams; ++i)
        if (!wanted[i]) ctx->streams[i]->discard = AVDISCARD_ALL;
    Measured measured;
    for (;;) {
        const int read = av_read_frame(ctx, packet.get());
        if (read == AVERROR_EOF) break;
        // What could be read counts, as a player would play it.
        if (read < 0) break;
        const auto index = static_cast<unsigned>(packet->stream_index);
        if (index < ctx->nb_streams && wanted[index]) {
            measured.samples = true;
            const AVStream* stream = ctx->streams[index];
            // The presentation time is preferred; the decoding time stands in when a packet has
            // none. A packet with neither still counts as a sample but does not move the end.
            const std::int64_t at = packet->pts != AV_NOPTS_VALUE ? packet->pts : packet->dts;
            if (at != AV_NOPTS_VALUE) {
                const std::int64_t start =
                    stream->start_time == AV_NOPTS_VALUE ? 0 : stream->start_time;
                // Time runs from the stream's own start. With a start of 1,000, a packet at 91,000
                // lasting 3,000 in units of 1/90000 ends at 93,000 / 90,000, about 1.033 seconds.
                // A negative duration counts as zero.
                const double end =
                    static_cast<double>(at - start + std::max<std::int64_t>(packet->duration, 0)) *
                    av_q2d(stream->time_base);
                // The maximum is needed because packets of several streams are interleaved and
                // reordered video frames do not arrive in presentation order.
                if (std::isfinite(end) && end >= 0)
                    measured.seconds = std::max(measured.seconds.value_or(0), end);
            }
        }
        av_packet_unref(packet.get());
    }
    return measured;
}

}  // namespace

// Sorts the streams into video, audio and the rest, then measures the first two together, so the
// duration is that of the longest. It stays unset when packets were read but none gave a usable
// time. Cover art alone counts as no track.
Outcome<MediaFacts> inspect_media(const std::string& path) {
    auto ctx = open_media(path);
    if (!ctx) return ctx.failure();
    MediaFacts facts;
    std::vector<bool> wanted((*ctx)->nb_streams, false);
    for (unsigned i = 0; i < (*ctx)->nb_streams; ++i) {
        const AVStream* stream = (*ctx)->streams[i];
        if (is_video(stream)) {
            facts.has_video = wanted[i] = true;
        } else if (is_audio(stream)) {
            // One audio stream with impossible values fails the whole file, even when it also
            // holds video.
            if (!possible_audio(stream)) return JobFailure::failed("impossible audio format");
            facts.has_audio = wanted[i] = true;
        }
    }
    if (!facts.has_video && !facts.has_audio) return JobFailure::failed("no tracks");
    facts.title = metadata(ctx->get(), "title");
    facts.artist = metadata(ctx->get(), "artist");
    facts.album = metadata(ctx->get(), "album");
    auto measured = measure_streams(ctx->get(), wanted);
    if (!measured) return measured.failure();
    if (!measured->samples) return JobFailure::failed("no samples");
    // Rounds to the nearest millisecond, so 1.0336 seconds become 1034.
    if (measured->seconds)
        facts.duration_ms = static_cast<std::uint64_t>(std::llround(*measured->seconds * 1000));
    return facts;
}

Status report_media(const std::string& path, Output& out, SoundClassifier& classifier) {
    auto facts = inspect_media(path);
    if (!facts) return facts.failure();
    if (facts->has_audio) {
        // A classifier that fails only means that no sounds are reported.
        if (auto hits = classifier.classify(path)) facts->sounds = sound_spans(*hits);
    }
    return out.write(write_media_report(*facts));
}

namespace {

constexpr std::size_t kWavHeaderSize = 44;
constexpr std::uint64_t kWavBytesPerSecond = 32'000;  // 16 kHz, mono, 16 bits

// Builds the 44 bytes one by one, low byte first, so the result does not depend on the machine's
// byte order. It must stay in step with kWavHeaderSize, because write_speech_wav later writes that
// many bytes from it.
std::string wav_header(std::uint32_t data_length) {
    std::string h;
    auto u32 = [&](std::uint32_t v) {
        for (int i = 0; i < 4; ++i) h += static_cast<char>((v >> (8 * i)) & 0xff);
    };
    auto u16 = [&](std::uint16_t v) {
        h += static_cast<char>(v & 0xff);
        h += static_cast<char>(v >> 8);
    };
    h += "RIFF";
    // The RIFF size leaves out its own first eight bytes: 44 - 8 = 36 plus the samples, so 32,000
    // bytes of audio give 32,036.
    u32(data_length + 36);
    h += "WAVEfmt ";
    // The format block is 16 bytes: PCM, one channel, 16,000 samples and 32,000 bytes a second, 2
    // bytes per sample frame, 16 bits per sample. The resampler's output settings in
    // SpeechConverter must match it.
    u32(16);
    u16(1);
    u16(1);
    u32(16000);
    u32(32000);
    u16(2);
    u16(16);
    h += "data";
    u32(data_length);
    return h;
}

// Streams converted samples into the WAV file, up to the cap.
class WavWriter {
  public:
    WavWriter(int fd, std::uint64_t cap) : fd_(fd), cap_(cap) {}
    bool full() const { return written_ >= cap_; }
    std::uint64_t written() const { return written_; }
    Status add(const std::uint8_t* data, std::size_t size) {
        // `written_` does not pass `cap_`, so the subtraction cannot wrap. Once full, further data
        // is dropped and reported as success, which lets a decoder finish handing over its frames.
        const auto room = static_cast<std::size_t>(std::min<std::uint64_t>(size, cap_ - written_));
        if (room == 0) return done();
        if (auto ok = write_all(fd_, std::string_view(reinterpret_cast<const char*>(data), room),
                                "could not write speech audio");
            !ok)
            return ok;
        written_ += room;
        return done();
    }

  private:
    int fd_;
    std::uint64_t cap_;
    std::uint64_t written_ = 0;
};

// Resamples decoded audio to 16 kHz mono 16-bit samples and passes them to the writer. start has
// to succeed before the first convert. The decoder and the writer are borrowed and must outlive
// this object.
class SpeechConverter {
  public:
    SpeechConverter(AVCodecContext* decoder, WavWriter& wav) : decoder_(decoder), wav_(wav) {}

    Status start() {
        AVChannelLayout in_layout{};
        // Some files give only a channel count, or a layout that does not add up. The default
        // layout for that count takes its place, with at least one channel, so the resampler knows
        // how to mix down.
        if (decoder_->ch_layout.order == AV_CHANNEL_ORDER_UNSPEC ||
            av_channel_layout_check(&decoder_->ch_layout) == 0)
            av_channel_layout_default(&in_layout, std::max(decoder_->ch_layout.nb_channels, 1));
        else if (av_channel_layout_copy(&in_layout, &decoder_->ch_layout) < 0)
            return JobFailure::failed("channel layout");
        AVChannelLayout mono = AV_CHANNEL_LAYOUT_MONO;
        SwrContext* raw = nullptr;
        const int made =
            swr_alloc_set_opts2(&raw, &mono, AV_SAMPLE_FMT_S16, 16000, &in_layout,
                                decoder_->sample_fmt, decoder_->sample_rate, 0, nullptr);
        av_channel_layout_uninit(&in_layout);
        // Taken over before the result is checked, so the context is freed on the failure path as
        // well.
        swr_.reset(raw);
        if (made < 0 || swr_init(swr_.get()) < 0) return JobFailure::failed("resampler");
        return done();
    }

    // `frame` null drains the resampler.
    Status convert(const AVFrame* frame) {
        const int in_samples = frame ? frame->nb_samples : 0;
        // This is an upper bound that includes samples the resampler still holds from earlier
        // frames, so the buffer is large enough even when more comes out than this frame alone
        // would give.
        const int room = swr_get_out_samples(swr_.get(), in_samples);
        if (room < 0) return JobFailure::failed("resampler");
        if (room == 0) return done();
        // Two bytes per mono sample: 1,024 samples at 48 kHz become about 341 at 16 kHz, or 682
        // bytes.
        buffer_.resize(static_cast<std::size_t>(room) * 2);
        std::uint8_t* out = buffer_.data();
        // `extended_data` is used because `data` has room for only eight planes, too few for
        // planar audio with more channels. The result may be below `room`, so `got` decides how
        // much is written.
        const int got = swr_convert(
            swr_.get(), &out, room,
            frame ? const_cast<const std::uint8_t**>(frame->extended_data) : nullptr, in_samples);
        if (got < 0) return JobFailure::failed("resampler");
        return wav_.add(buffer_.data(), static_cast<std::size_t>(got) * 2);
    }

  private:
    AVCodecContext* decoder_;
    WavWriter& wav_;
    std::unique_ptr<SwrContext, SwrCloser> swr_;
    std::vector<std::uint8_t> buffer_;
};

// Receives every frame the decoder has ready and hands it on.
template <typename Sink>
Status drain_decoder(AVCodecContext* decoder, AVFrame* frame, Sink&& sink) {
    for (;;) {
        const int got = avcodec_receive_frame(decoder, frame);
        // Both are normal ends: EAGAIN means the decoder wants another packet, EOF that it has
        // been drained.
        if (got == AVERROR(EAGAIN) || got == AVERROR_EOF) return done();
        if (got < 0) return JobFailure::failed("decoding failed");
        Status handled = sink(frame);
        // The sink may have moved the picture out of the frame, as FrameGrabber does; releasing
        // the emptied frame is then harmless.
        av_frame_unref(frame);
        if (!handled) return handled;
    }
}

}  // namespace

// Decodes the first audio stream into a WAV file on `fd`, in one pass. A header with length zero
// goes first to hold the place, the samples follow, and the real header is written over it at the
// end. This needs a seekable file whose offset is 0 on entry.
Status write_speech_wav(const std::string& path, int fd, std::uint64_t cap) {
    // Clearing the lowest bit makes the cap even, 32,001 becoming 32,000, so a cut at the cap does
    // not split a 16-bit sample.
    cap = std::min(cap, kSpeechAudioCap) & ~std::uint64_t{1};
    auto ctx = open_media(path);
    if (!ctx) return ctx.failure();
    const int index = first_stream(ctx->get(), is_audio);
    if (index < 0) return JobFailure::failed("no audio");
    auto decoder = open_decoder((*ctx)->streams[index]);
    if (!decoder) return decoder.failure();

    // The audio's length tells the file's: its room is asked before the first byte.
    if (const int64_t duration = (*ctx)->duration; duration != AV_NOPTS_VALUE && duration > 0) {
        // The added second makes up for the division rounding down: 2.5 seconds count as 3, so
        // 96,000 bytes of samples plus the 44 of the header are asked for, unless the cap is
        // lower.
        const auto seconds = static_cast<std::uint64_t>(duration) / AV_TIME_BASE + 1;
        const std::uint64_t samples = std::min(cap, seconds * kWavBytesPerSecond);
        if (auto room = room_for(fd, kWavHeaderSize + samples); !room) return room;
    }
    if (auto ok = write_all(fd, wav_header(0), "could not write speech audio"); !ok) return ok;
    WavWriter wav(fd, cap);
    SpeechConverter converter(decoder->get(), wav);
    if (auto ok = converter.start(); !ok) return ok;

    Packet packet(av_packet_alloc());
    Frame frame(av_frame_alloc());
    if (!packet || !frame) return JobFailure::failed("out of memory");
    auto to_wav = [&](AVFrame* f) { return converter.convert(f); };
    while (!wav.full()) {
        const int read = av_read_frame(ctx->get(), packet.get());
        if (read == AVERROR_EOF) break;
        // A read error ends the job here, while measure_streams keeps what it has read up to that
        // point.
        if (read < 0) return JobFailure::failed("reading failed");
        if (packet->stream_index == index) {
            const int sent = avcodec_send_packet(decoder->get(), packet.get());
            // A damaged packet loses its few milliseconds, as players do; anything else stops.
            if (sent < 0 && sent != AVERROR_INVALIDDATA)
                return JobFailure::failed("decoding failed");
            // Emptying the decoder after each packet leaves it ready for the next one; a decoder
            // with frames waiting may refuse a packet with EAGAIN, which would count as a failure
            // above.
            if (auto ok = drain_decoder(decoder->get(), frame.get(), to_wav); !ok) return ok;
        }
        av_packet_unref(packet.get());
    }
    // The order matters: the null packet makes the decoder give up its last frames, which still
    // pass through the resampler, and only then is the resampler drained. At the cap the rest
    // would be dropped anyway, so both steps are skipped.
    if (!wav.full()) {
        avcodec_send_packet(decoder->get(), nullptr);
        if (auto ok = drain_decoder(decoder->get(), frame.get(), to_wav); !ok) return ok;
        if (auto ok = converter.convert(nullptr); !ok) return ok;
    }
    if (wav.written() == 0) return JobFailure::failed("no audio");
    // pwrite at offset 0 replaces the placeholder header without moving the file offset.
    if (::pwrite(fd, wav_header(static_cast<std::uint32_t>(wav.written())).data(), kWavHeaderSize,
                 0) != static_cast<ssize_t>(kWavHeaderSize))
        return base::is_no_room_errno(errno) ? JobFailure::no_room()
                                             : JobFailure::failed("could not write speech audio");
    return done();
}

// The first picture comes from the middle of the first two seconds, or of the whole clip when it
// is shorter: 0.5 for one second, 1.0 from two seconds on. The others lie at multiples of the
// step, strictly before the end, up to kMaxFrames in total.
std::vector<double> frame_times(double duration) {
    std::vector<double> times;
    // Written as a negation so that NaN, for which every comparison is false, also gives an empty
    // list.
    if (!(duration > 0) || !std::isfinite(duration)) return times;
    times.push_back(std::min(duration, 2.0) / 2);
    for (std::size_t k = 1; k < kMaxFrames; ++k) {
        const double t = kFrameStepSeconds * static_cast<double>(k);
        if (t >= duration) break;
        times.push_back(t);
    }
    return times;
}

namespace {

// Degrees to turn the stored picture clockwise so that it shows upright.
int clockwise_turn(const AVStream* stream) {
    std::size_t size = 0;
    const std::uint8_t* matrix = av_stream_get_side_data(stream, AV_PKT_DATA_DISPLAYMATRIX, &size);
    // The display matrix is nine 32-bit integers; with fewer bytes FFmpeg's function would read
    // past the end.
    if (matrix == nullptr || size < 9 * sizeof(std::int32_t)) return 0;
    // FFmpeg gives the angle counterclockwise, hence the minus sign.
    const double angle = -av_display_rotation_get(reinterpret_cast<const std::int32_t*>(matrix));
    if (!std::isfinite(angle)) return 0;
    const long turn = std::lround(angle / 90.0);
    // Brings the quarter turns into 0 to 3, as % keeps the sign in C++: an angle of -90 is turn
    // -1, which becomes 3 and so 270 degrees.
    return static_cast<int>(((turn % 4) + 4) % 4) * 90;
}

// Fetches single pictures by time. Each grab seeks, decodes forward to the first picture that is
// due and encodes it. The format context and the decoder are borrowed and shared between grabs, so
// their position and state carry over from one to the next. ready must be checked first, since the
// constructor cannot report a failed allocation.
class FrameGrabber {
  public:
    FrameGrabber(AVFormatContext* ctx, int index, AVCodecContext* decoder)
        : ctx_(ctx),
          index_(index),
          stream_(ctx->streams[index]),
          decoder_(decoder),
          packet_(av_packet_alloc()),
          frame_(av_frame_alloc()),
          kept_(av_frame_alloc()),
          turn_(clockwise_turn(stream_)) {}

    bool ready() const { return packet_ && frame_ && kept_; }

    // The first decoded picture at or after `t` − tolerance, as JPEG; nothing when none.
    std::optional<std::string> grab(double t) {
        const double time_base = av_q2d(stream_->time_base);
        const std::int64_t start = stream_->start_time == AV_NOPTS_VALUE ? 0 : stream_->start_time;
        // Converts seconds to the stream's units and adds its start: 10 seconds at 1/90000 with a
        // start of 900 give 900,900.
        const auto target = static_cast<std::int64_t>(t / time_base) + start;
        // Seeks to a key frame at or before the target, since decoding has to begin at one. The
        // flush drops pictures of the old position and lets a drained decoder accept packets
        // again. If the seek fails, reading goes on from where it stands, and past the end nothing
        // is found.
        if (av_seek_frame(ctx_, index_, target, AVSEEK_FLAG_BACKWARD) >= 0) {
            avcodec_flush_buffers(decoder_);
            at_end_ = false;
        }
        const double earliest = t - kFrameToleranceSeconds;
        av_frame_unref(kept_.get());
        bool found = false;
        auto keep_if_due = [&](AVFrame* f) -> Status {
            const std::int64_t pts =
                f->best_effort_timestamp == AV_NOPTS_VALUE ? f->pts : f->best_effort_timestamp;
            // A picture without any timestamp is taken to be at `t`, so it is accepted rather than
            // decoding on to the end.
            const double seconds =
                pts == AV_NOPTS_VALUE ? t : static_cast<double>(pts - start) * time_base;
            // One packet may release several pictures; the test of `found` keeps the first from
            // being replaced. Moving the reference avoids a copy and leaves `f` empty.
            if (!found && seconds >= earliest) {
                av_frame_move_ref(kept_.get(), f);
                found = true;
            }
            return done();
        };
        while (!found && !at_end_) {
            const int read = av_read_frame(ctx_, packet_.get());
            if (read < 0) {
                at_end_ = true;
                // Decoders hold pictures back for reordering, so the last ones of a clip appear
                // only after this null packet.
                avcodec_send_packet(decoder_, nullptr);
                (void)drain_decoder(decoder_, frame_.get(), keep_if_due);
                break;
            }
            // A packet the decoder refuses is skipped and the search goes on with the next, so
            // damage costs single pictures and not the whole grab.
            if (packet_->stream_index == index_ &&
                avcodec_send_packet(decoder_, packet_.get()) >= 0)
                (void)drain_decoder(decoder_, frame_.get(), keep_if_due);
            av_packet_unref(packet_.get());
        }
        if (!found) return std::nullopt;
        return to_jpeg(kept_.get());
    }

  private:
    std::optional<std::string> to_jpeg(const AVFrame* f) {
        if (f->width <= 0 || f->height <= 0) return std::nullopt;
        double width = f->width;
        const AVRational sar = f->sample_aspect_ratio;
        // Pixels need not be square: 720 stored columns with a ratio of 16:15 are shown 768 wide,
        // so the scale is worked out from the shown width.
        if (sar.num > 0 && sar.den > 0) width *= av_q2d(sar);
        // The 1.0 in the minimum keeps small pictures from being enlarged. Both sides stay within
        // kMaxFrameSide, so the later quarter turns cannot break the limit.
        const double scale =
            std::min({1.0, kMaxFrameSide / width, kMaxFrameSide / static_cast<double>(f->height)});
        const int out_w = std::max(1, static_cast<int>(std::lround(width * scale)));
        const int out_h = std::max(1, static_cast<int>(std::lround(f->height * scale)));
        std::unique_ptr<SwsContext, SwsCloser> sws(
            sws_getContext(f->width, f->height, static_cast<AVPixelFormat>(f->format), out_w, out_h,
                           AV_PIX_FMT_RGB24, SWS_BICUBIC, nullptr, nullptr, nullptr));
        if (!sws) return std::nullopt;
        // Three bytes per pixel and no padding between rows, which is the layout new_from_memory
        // expects.
        std::string pixels(static_cast<std::size_t>(out_w) * out_h * 3, '\0');
        std::uint8_t* planes[1] = {reinterpret_cast<std::uint8_t*>(pixels.data())};
        const int strides[1] = {out_w * 3};
        if (sws_scale(sws.get(), f->data, f->linesize, 0, f->height, planes, strides) != out_h)
            return std::nullopt;
        start_vips();
        try {
            // libvips refers to this memory without copying it and computes lazily, so `pixels`
            // has to live until the JPEG is encoded.
            vips::VImage image = vips::VImage::new_from_memory(pixels.data(), pixels.size(), out_w,
                                                               out_h, 3, VIPS_FORMAT_UCHAR);
            if (turn_ == 90) image = image.rot90();
            if (turn_ == 180) image = image.rot180();
            if (turn_ == 270) image = image.rot270();
            auto jpeg = encode_jpeg(image, std::nullopt);
            if (!jpeg) return std::nullopt;
            return std::move(*jpeg);
        } catch (const vips::VError&) {
            // libvips gathers messages in a global buffer; clearing it keeps this one from turning
            // up in a later error.
            vips_error_clear();
            return std::nullopt;
        }
    }

    AVFormatContext* ctx_;
    int index_;
    // Must stay declared before `turn_`: members are initialized in declaration order, and `turn_`
    // is worked out from this stream.
    AVStream* stream_;
    AVCodecContext* decoder_;
    Packet packet_;
    Frame frame_;
    Frame kept_;
    int turn_;
    bool at_end_ = false;
};

}  // namespace

// Takes one picture for each time from frame_times. Times that give none are left out, and the job
// fails only when none is left.
Outcome<std::vector<GrabbedFrame>> grab_frames(const std::string& path) {
    auto ctx = open_media(path);
    if (!ctx) return ctx.failure();
    const int index = first_stream(ctx->get(), is_video);
    if (index < 0) return JobFailure::failed("no video");
    const double duration = duration_seconds(ctx->get(), (*ctx)->streams[index]);
    // Without a finite, positive length there are no times to choose, and duration_seconds gives
    // NaN when neither the container nor the stream states one.
    if (!std::isfinite(duration) || duration <= 0) return JobFailure::failed("no duration");
    auto decoder = open_decoder((*ctx)->streams[index]);
    if (!decoder) return decoder.failure();
    // Only the video stream is read.
    for (unsigned i = 0; i < (*ctx)->nb_streams; ++i)
        if (static_cast<int>(i) != index) (*ctx)->streams[i]->discard = AVDISCARD_ALL;

    // Declared after the context and the decoder it borrows, so it is destroyed before them.
    FrameGrabber grabber(ctx->get(), index, decoder->get());
    if (!grabber.ready()) return JobFailure::failed("out of memory");
    std::vector<GrabbedFrame> frames;
    // The time stored is the one asked for, in milliseconds, and not the picture's own timestamp:
    // 0.5 becomes 500 even if the picture lies slightly beside it.
    for (double t : frame_times(duration))
        if (auto jpeg = grabber.grab(t))
            frames.push_back({static_cast<std::uint64_t>(t * 1000), std::move(*jpeg)});
    if (frames.empty()) return JobFailure::failed("no frames");
    return frames;
}

}  // namespace fennu::extract
