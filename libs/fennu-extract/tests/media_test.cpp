/*
 * Checks how recordings and videos are turned into a JSON report, timed JPEG frames, frame text
 * and speech audio. Fixtures are drawn by ffmpeg or written byte by byte, then either fed to the
 * helper executable through run_media_mode, which gathers its exit status, output and leftovers in
 * the work directory, or passed straight to library functions such as grab_frames and sound_spans.
 * Binary output is taken apart by small readers before it is compared. A successful run exits with
 * 0 and an input that cannot serve the mode with 2, so the tests look at the status before the
 * output.
 */
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <string>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>

#include "fennu/base/disk_room.hpp"
#include "fennu/base/testing/small_disk.hpp"
#include "media.hpp"
#include "pictures.hpp"
#include "test_files.hpp"

namespace fennu::extract {
namespace {

using testing::Fd;
using testing::TempDir;

// A fixture made by ffmpeg from its generated sources.
std::string make_media(const TempDir& dir, const std::string& name,
                       const std::vector<std::string>& ffmpeg_args) {
    const std::string path = testing::path_in(dir, name);
    std::vector<std::string> args = {"ffmpeg", "-nostdin", "-loglevel", "error", "-y"};
    args.insert(args.end(), ffmpeg_args.begin(), ffmpeg_args.end());
    args.push_back(path);
    // A failed ffmpeg run is recorded but does not stop the test, so a missing or odd fixture
    // shows up here first and again in whatever reads the path.
    EXPECT_TRUE(testing::run_tool(args)) << name;
    return path;
}

// A video of `seconds` at one tiny frame per `frame_seconds`, every frame a key frame.
std::string make_video(const TempDir& dir, const std::string& name, double seconds,
                       const std::string& source = "testsrc=size=64x48", double frame_seconds = 1,
                       std::vector<std::string> extra = {}) {
    // The rate is the inverse of the frame spacing: 10 seconds per frame gives "rate=1/10.000000",
    // and 0.1 gives ten frames a second. "-g 1" is what makes each frame a key frame.
    std::vector<std::string> args = {"-f",   "lavfi",
                                     "-i",   source + ":rate=1/" + std::to_string(frame_seconds),
                                     "-t",   std::to_string(seconds),
                                     "-c:v", "mpeg4",
                                     "-g",   "1"};
    // These land after the input and just before the output path that make_media appends, so
    // ffmpeg takes them as options of the output file.
    args.insert(args.end(), extra.begin(), extra.end());
    return make_media(dir, name, args);
}

// No codec is named, so ffmpeg picks one from the extension of `name`; the same call yields WAV,
// MP3 or FLAC. The tone is 44.1 kHz stereo, which means speech audio made from it has to be
// resampled and mixed down.
std::string make_tone(const TempDir& dir, const std::string& name, double seconds,
                      std::vector<std::string> extra = {}) {
    std::vector<std::string> args = {
        "-f",  "lavfi", "-i", "sine=frequency=440:sample_rate=44100", "-t", std::to_string(seconds),
        "-ac", "2"};
    args.insert(args.end(), extra.begin(), extra.end());
    return make_media(dir, name, args);
}

// What a finished helper leaves behind. `left_in_work` lists the work directory after the exit, so
// an empty list means that the run removed its temporary files.
struct MediaRun {
    int status;
    std::string output;
    std::vector<std::string> left_in_work;
};

// The executable in a media mode, fed the file on standard input.
MediaRun run_media_mode(const std::string& mode, const std::string& file) {
    // Two directories, so that the redirected input and output files never count as something the
    // helper left in its work directory.
    TempDir work, scratch;
    Fd in = testing::input_of(scratch, testing::read_file(file));
    Fd out = testing::output_file(scratch);
    const int status = testing::wait_exit(
        testing::start_helper({mode, work.path().string()}, in.get(), out.get()));
    return {status, testing::contents(out.get()), testing::entries_of(work)};
}

// One entry of the frame stream: the time of the frame and its raw bytes, which the tests expect
// to be a JPEG.
struct Record {
    std::uint64_t time_ms;
    std::string data;
};

// Splits the helper's output into frames. Each one is a 12-byte header, an 8-byte time in
// milliseconds and a 4-byte length, both little-endian, followed by that many bytes of data.
std::vector<Record> frame_records(const std::string& stream) {
    std::vector<Record> records;
    std::size_t at = 0;
    while (at + 12 <= stream.size()) {
        std::uint64_t time = 0;
        std::uint32_t length = 0;
        // Starts at the highest byte and shifts down to the lowest: the bytes e8 03 and six zeros
        // give 0x03e8, which is 1000 ms.
        for (int i = 7; i >= 0; --i)
            time = (time << 8) | static_cast<unsigned char>(stream[at + i]);
        for (int i = 3; i >= 0; --i)
            length = (length << 8) | static_cast<unsigned char>(stream[at + 8 + i]);
        records.push_back({time, stream.substr(at + 12, length)});
        at += 12 + length;
    }
    // Catches both kinds of broken stream: a tail shorter than a header leaves `at` before the
    // end, and a length larger than the remaining bytes, which substr clips silently, carries it
    // past the end.
    EXPECT_EQ(at, stream.size());
    return records;
}

std::vector<std::uint64_t> times_of(const std::vector<GrabbedFrame>& frames) {
    std::vector<std::uint64_t> times;
    for (const auto& f : frames) times.push_back(f.time_ms);
    return times;
}

TEST(Media, ReportsDurationTracksAndMetadata) {
    TempDir dir;
    // Quotes in the title make the report prove its JSON escaping. No album is set, so that field
    // has to come out as null and not as an empty string.
    const std::string clip =
        make_media(dir, "clip.mp4",
                   {"-f", "lavfi", "-i", "testsrc=size=64x48:rate=10", "-f", "lavfi", "-i",
                    "sine=frequency=440", "-t", "2", "-c:v", "mpeg4", "-c:a", "aac", "-metadata",
                    "title=Team \"sync\"", "-metadata", "artist=Fennu"});
    const MediaRun run = run_media_mode("media", clip);
    ASSERT_EQ(run.status, 0);
    EXPECT_TRUE(run.left_in_work.empty());
    const auto report = nlohmann::json::parse(run.output);
    // Encoded audio comes in whole AAC frames, so the streams need not end at exactly two seconds.
    EXPECT_NEAR(report["duration_ms"].get<double>(), 2000, 100);
    EXPECT_EQ(report["title"], "Team \"sync\"");
    EXPECT_EQ(report["artist"], "Fennu");
    EXPECT_TRUE(report["album"].is_null());
    EXPECT_EQ(report["has_video"], true);
    EXPECT_EQ(report["has_audio"], true);
    // Compares raw text, not parsed values, to pin the order of the last keys and the absence of
    // spaces.
    EXPECT_EQ(run.output.substr(run.output.find(",\"has_video")),
              R"(,"has_video":true,"has_audio":true,"sounds":[]})");

    // Uncompressed samples give an exact length, so here the whole report can be compared as text.
    const MediaRun audio = run_media_mode("media", make_tone(dir, "tone.wav", 1));
    ASSERT_EQ(audio.status, 0);
    EXPECT_EQ(audio.output, R"({"duration_ms":1000,"title":null,"artist":null,"album":null,)"
                            R"("has_video":false,"has_audio":true,"sounds":[]})");
}

// Sets the duration of every "mvhd" and "mdhd" box (version 0) to `seconds` of its own time
// scale, as a damaged or crafted header would claim.
std::string claim_duration(std::string mp4, std::uint32_t seconds) {
    // The search finds the four letters of the box type. Counted from there, the version byte is
    // at 4, the time scale at 16 and the duration at 20.
    for (const char* box : {"mvhd", "mdhd"}) {
        for (std::size_t at = mp4.find(box); at != std::string::npos; at = mp4.find(box, at + 4)) {
            if (mp4[at + 4] != 0) continue;  // version 1 has wider fields
            std::uint32_t scale = 0;         // big-endian, after the version, flags and two times
            for (int i = 0; i < 4; ++i)
                scale = (scale << 8) | static_cast<unsigned char>(mp4[at + 16 + i]);
            // The product has to fit 32 bits. At a time scale of 44,100 a claim of 36,000 seconds
            // gives 1,587,600,000, well below the limit of 4,294,967,295.
            const std::uint32_t claimed = scale * seconds;
            for (int i = 0; i < 4; ++i)
                mp4[at + 20 + i] = static_cast<char>((claimed >> (8 * (3 - i))) & 0xff);
        }
    }
    return mp4;
}

// A 44-byte WAV header with the given format and data length, followed by `data`.
std::string wav_file(std::uint16_t channels, std::uint32_t rate, std::uint32_t data_length,
                     std::string_view data) {
    // The header takes `data_length` at its word and never compares it with the size of `data`,
    // which lets a test claim a gibibyte of samples and supply none.
    std::string h;
    auto u32 = [&](std::uint32_t v) {
        for (int i = 0; i < 4; ++i) h += static_cast<char>((v >> (8 * i)) & 0xff);
    };
    auto u16 = [&](std::uint16_t v) {
        h += static_cast<char>(v & 0xff);
        h += static_cast<char>(v >> 8);
    };
    // The cast keeps the low 16 bits: 65,535 channels would need 131,070 bytes per block and are
    // written as 65,534. With a rate of 2^31 the byte rate below then wraps to 0.
    const std::uint16_t block = static_cast<std::uint16_t>(channels * 2);
    h += "RIFF";
    // The RIFF size counts what follows it: 4 bytes of "WAVE", 24 for the format chunk and 8 for
    // the head of the data chunk, 36 in all, plus the samples.
    u32(data_length + 36);
    h += "WAVEfmt ";
    u32(16);
    u16(1);
    u16(channels);
    u32(rate);
    u32(rate * block);
    u16(block);
    u16(16);
    h += "data";
    u32(data_length);
    return h + std::string(data);
}

TEST(Media, TheDurationIsWhereTheStreamsEndNotWhatTheHeaderClaims) {
    TempDir dir;
    const std::string clip =
        make_media(dir, "clip.mp4",
                   {"-f", "lavfi", "-i", "testsrc=size=64x48:rate=10", "-f", "lavfi", "-i",
                    "sine=frequency=440", "-t", "6", "-c:v", "mpeg4", "-c:a", "aac"});
    const std::string claims = testing::path_in(dir, "claims.mp4");
    // The header now claims ten hours while the streams still end after six seconds, so a duration
    // taken from the header would miss the expected value by far.
    testing::write_file(claims, claim_duration(testing::read_file(clip), 36'000));
    const MediaRun run = run_media_mode("media", claims);
    ASSERT_EQ(run.status, 0);
    EXPECT_NEAR(nlohmann::json::parse(run.output)["duration_ms"].get<double>(), 6000, 100);
}

TEST(Media, ImpossibleAudioFormatsAreRefused) {
    TempDir dir;
    const std::string second(32'000, '\x10');  // a second of 16 kHz mono 16-bit
    // Each case spoils one thing: the first has a valid format but no samples, the other two have
    // a full second of samples under a format that cannot be.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"no samples, claiming a gibibyte", wav_file(1, 16'000, 1u << 30, "")},
        {"no channels", wav_file(0, 16'000, 32'000, second)},
        {"a rate of 2^31 with 65535 channels", wav_file(65'535, 1u << 31, 32'000, second)},
    };
    for (const auto& [name, bytes] : cases) {
        SCOPED_TRACE(name);
        const std::string path = testing::path_in(dir, "odd.wav");
        testing::write_file(path, bytes);
        const MediaRun run = run_media_mode("media", path);
        // The refusal has to come before any output, so that a caller never sees half a report for
        // a bad file.
        EXPECT_EQ(run.status, 2) << run.output;
        EXPECT_EQ(run.output, "");
    }
    // The same header with its second of samples is a recording.
    const std::string path = testing::path_in(dir, "fine.wav");
    testing::write_file(path, wav_file(1, 16'000, 32'000, second));
    const MediaRun fine = run_media_mode("media", path);
    ASSERT_EQ(fine.status, 0);
    EXPECT_EQ(nlohmann::json::parse(fine.output)["duration_ms"], 1000);
}

TEST(Media, AudioOnlyInputHasNoFrames) {
    TempDir dir;
    const std::string tone = make_tone(dir, "tone.mp3", 1);
    // Asking for frames from a recording counts as unusable input, unlike a video without text,
    // which ends with 0 and empty output.
    for (const char* mode : {"frames", "ocr-frames"}) {
        const MediaRun run = run_media_mode(mode, tone);
        EXPECT_EQ(run.status, 2) << mode;
        EXPECT_EQ(run.output, "") << mode;
        EXPECT_TRUE(run.left_in_work.empty()) << mode;
    }
}

TEST(Media, FrameTimes) {
    // Cuts the times to whole milliseconds so that they compare exactly.
    const auto times = [](double d) {
        std::vector<std::uint64_t> ms;
        for (double t : frame_times(d)) ms.push_back(static_cast<std::uint64_t>(t * 1000));
        return ms;
    };
    // The first frame is taken at 1 s and the others at multiples of 10 s that lie before the end;
    // 65 s therefore ends with 60 s.
    EXPECT_EQ(times(65),
              (std::vector<std::uint64_t>{1000, 10000, 20000, 30000, 40000, 50000, 60000}));
    // A video too short for the 1 s mark gets a single frame from its middle: 1 s gives 500 ms,
    // and 0.4 s gives 200 ms below.
    EXPECT_EQ(times(1), (std::vector<std::uint64_t>{500}));
    // The end itself is not a frame time, so a 10 s video has no frame at 10 s.
    EXPECT_EQ(times(10), (std::vector<std::uint64_t>{1000}));
    EXPECT_EQ(times(0.4), (std::vector<std::uint64_t>{200}));
    EXPECT_TRUE(times(0).empty());
    const auto long_video = times(3 * 3600);
    // Three hours hold 1080 steps of 10 s, and the list is cut at 360: the frame at 1 s and the
    // multiples from 10 s to 3590 s.
    EXPECT_EQ(long_video.size(), 360u);
    EXPECT_EQ(long_video.back(), 3'590'000u);
}

TEST(Media, FramesAtTheirTimesWithinTheSizeBound) {
    TempDir dir;
    const MediaRun run =
        run_media_mode("frames", make_video(dir, "short.mp4", 65, "testsrc=size=640x480"));
    ASSERT_EQ(run.status, 0);
    EXPECT_TRUE(run.left_in_work.empty());
    const auto records = frame_records(run.output);
    std::vector<std::uint64_t> times;
    for (const Record& r : records) {
        times.push_back(r.time_ms);
        // The three bytes with which a JPEG begins. A length misread in frame_records would shift
        // the following records and fail here.
        ASSERT_TRUE(r.data.starts_with("\xff\xd8\xff"));
    }
    EXPECT_EQ(times, (std::vector<std::uint64_t>{1000, 10000, 20000, 30000, 40000, 50000, 60000}));
    start_vips();
    // The image reads from the buffer without copying it, so `records` has to outlive `first`.
    const vips::VImage first =
        vips::VImage::new_from_buffer(records[0].data.data(), records[0].data.size(), "");
    // The longer side is brought down to 448 and the other follows: 480 * 448 / 640 = 336.
    EXPECT_EQ(first.width(), 448);
    EXPECT_EQ(first.height(), 336);

    // At ten frames a second there is a frame at the middle of this one-second video, so the
    // reported time can match the wanted 500 ms.
    auto one = grab_frames(make_video(dir, "one.mp4", 1, "testsrc=size=64x48", 0.1));
    ASSERT_TRUE(one.ok());
    EXPECT_EQ(times_of(*one), (std::vector<std::uint64_t>{500}));

    // Stored sideways with a display rotation: the frame is turned upright.
    const std::string flat = make_video(dir, "flat.mp4", 1, "testsrc=size=64x32", 0.5);
    // Copies the stream without encoding it again, so the stored pixels stay 64x32 and just the
    // rotation tells that the picture should be shown as 32x64.
    auto turned = grab_frames(
        make_media(dir, "turned.mp4", {"-i", flat, "-c", "copy", "-metadata:s:v:0", "rotate=90"}));
    ASSERT_TRUE(turned.ok());
    const vips::VImage upright =
        vips::VImage::new_from_buffer((*turned)[0].jpeg.data(), (*turned)[0].jpeg.size(), "");
    EXPECT_EQ(upright.width(), 32);
    EXPECT_EQ(upright.height(), 64);
}

TEST(Media, LongVideoStopsAtTheFrameCap) {
    TempDir dir;
    // One tiny frame per ten seconds keeps three hours of video cheap to make, yet still offers a
    // frame at each time the cap lets through.
    auto frames = grab_frames(make_video(dir, "long.mp4", 3 * 3600, "color=c=gray:size=16x16", 10));
    ASSERT_TRUE(frames.ok());
    ASSERT_EQ(frames->size(), 360u);
    EXPECT_EQ(frames->back().time_ms, 3'590'000u);
}

TEST(Media, TextlessVideoGivesNoFrameText) {
    TempDir dir;
    const MediaRun run =
        run_media_mode("ocr-frames", make_video(dir, "plain.mp4", 12, "color=c=navy:size=320x240"));
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.output, "");
    EXPECT_TRUE(run.left_in_work.empty());
}

TEST(Media, SpeechWavHeaderAndLength) {
    TempDir dir;
    const std::string tone = make_tone(dir, "tone.flac", 1);
    const MediaRun run = run_media_mode("speech-wav", tone);
    ASSERT_EQ(run.status, 0);
    EXPECT_TRUE(run.left_in_work.empty());
    ASSERT_GE(run.output.size(), 44u);
    const std::uint32_t data = testing::le_u32(run.output, 40);
    EXPECT_EQ(run.output.size(), 44u + data);
    // One second of 16 kHz mono 16-bit audio is 32,000 bytes; the 64 bytes of slack are 32
    // samples, room for what resampling adds or drops at the ends.
    EXPECT_NEAR(data, 32000, 64);
    // The underscores stand where the RIFF size goes. It depends on the length, so the comparison
    // starts at byte 8 and the size is checked on its own.
    std::string expected_header = "RIFF____WAVEfmt ";
    // The explicit length is needed because the text holds zero bytes, at the first of which a
    // plain string conversion would stop.
    expected_header += std::string("\x10\0\0\0\x01\0\x01\0\x80\x3e\0\0\0\x7d\0\0\x02\0\x10\0", 20);
    expected_header += "data";
    EXPECT_EQ(run.output.substr(8, 32), expected_header.substr(8));
    EXPECT_EQ(run.output.substr(0, 4), "RIFF");
    EXPECT_EQ(testing::le_u32(run.output, 4), data + 36);

    // The four-hour cap, shrunk: the samples stop exactly there.
    Fd wav = testing::output_file(dir);
    // 16,000 bytes are half of what the one-second tone yields, so the cap has to cut. The sizes
    // in the header must match the shortened audio: 44 + 16,000 bytes in all and 16,036 after the
    // RIFF size.
    ASSERT_TRUE(write_speech_wav(tone, wav.get(), 16'000).ok());
    const std::string capped = testing::contents(wav.get());
    EXPECT_EQ(capped.size(), 16'044u);
    EXPECT_EQ(testing::le_u32(capped, 40), 16'000u);
    EXPECT_EQ(testing::le_u32(capped, 4), 16'036u);

    const MediaRun video_only = run_media_mode("speech-wav", make_video(dir, "mute.mp4", 2));
    EXPECT_EQ(video_only.status, 2);
    EXPECT_TRUE(video_only.left_in_work.empty());
}

// A work copy the disk has no room for ends the run with the no-room status, never as a bad
// file: refused before its first byte when its size can be told (the input's length, the speech
// audio's from the duration), so the disk never goes below the headroom; refused by the disk
// when it cannot (an input on a pipe).
TEST(Media, AWorkCopyWithoutRoomEndsWithNoRoom) {
    TempDir scratch, mount;
    base::testing::SmallDisk disk(mount.path() / "disk", "24m");
    if (!disk.mounted()) GTEST_SKIP() << "mounting a tmpfs needs root";
    const std::string work = (mount.path() / "disk" / "work").string();
    ::signal(SIGPIPE, SIG_IGN);  // the helper stops reading the pipe at the refusal
    constexpr std::uint64_t kMiB = 1024 * 1024;
    // 200 s of 16 kHz mono audio: its speech audio is as large as the recording.
    const std::string tone = make_media(
        scratch, "tone.wav",
        {"-f", "lavfi", "-i", "sine=frequency=440:sample_rate=16000", "-t", "200", "-ac", "1"});
    // One way to run out of room. `piped` hides the input's length from the helper;
    // `never_below_headroom` is set where the size can be told in advance, so that the refusal
    // must come before free space drops below the reserve.
    struct Case {
        std::string name;
        std::string mode;
        bool piped;
        std::string input;
        bool never_below_headroom;
    };
    // Each run starts with 16 MiB free. The first input takes 10 of them, the recording and its
    // speech audio about 6.1 each (200 s * 32,000 bytes), and the piped 30 MiB exceed even the
    // whole disk.
    const std::vector<Case> cases = {
        {"a copy that fits only into the headroom", "media", false,
         "ID3" + std::string(10 * kMiB, '\0'), true},
        {"speech audio that fits only into the headroom", "speech-wav", false,
         testing::read_file(tone), true},
        {"a piped input larger than the room", "media", true, "ID3" + std::string(30 * kMiB, '\0'),
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh work directory and a newly filled disk for each case, so that no run inherits
        // leftovers or lost space from the one before.
        std::filesystem::remove_all(work);
        std::filesystem::create_directory(work);
        disk.empty();
        ASSERT_TRUE(disk.leave_free(16 * kMiB));
        Fd out = testing::output_file(scratch);
        base::testing::RoomWatch watch(work);
        int status = -1;
        if (c.piped) {
            int ends[2];
            // Close-on-exec keeps the write end out of the helper. If it held a copy, it would
            // wait for an end of input that never comes.
            ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);
            Fd read_end(ends[0]), write_end(ends[1]);
            const pid_t pid = testing::start_helper({c.mode, work}, read_end.get(), out.get());
            // Once the parent's copy is closed, the helper holds the reading side. When it stops
            // reading and exits, the write below fails; with a copy left here it would block as
            // soon as the pipe was full.
            read_end.reset();
            for (std::string_view left = c.input; !left.empty();) {
                const ssize_t n = ::write(write_end.get(), left.data(), left.size());
                // With SIGPIPE ignored, the refusal arrives as an error from write. That is the
                // expected way out of this loop, so it is no test failure.
                if (n <= 0) break;
                left.remove_prefix(static_cast<std::size_t>(n));
            }
            // Has to come before the wait: a helper still reading would otherwise never see the
            // end of its input, and both sides would hang.
            write_end.reset();
            status = testing::wait_exit(pid);
        } else {
            Fd in = testing::input_of(scratch, c.input);
            status = testing::wait_exit(testing::start_helper({c.mode, work}, in.get(), out.get()));
        }
        const std::uint64_t least = watch.least();
        EXPECT_EQ(status, static_cast<int>(HelperExit::NoRoom));
        EXPECT_EQ(testing::contents(out.get()).size(), 0u) << "nothing written out";
        EXPECT_TRUE(std::filesystem::is_empty(work));
        if (c.never_below_headroom) {
            EXPECT_GE(least, base::kRoomHeadroomBytes);
        }
    }
}

// Answers each call with the outcome it was built with, whatever the path, so the reporting code
// can be tested with known hits or a known failure and no model.
class FakeClassifier final : public SoundClassifier {
  public:
    explicit FakeClassifier(Outcome<std::vector<SoundHit>> hits) : hits_(std::move(hits)) {}
    Outcome<std::vector<SoundHit>> classify(const std::string&) override { return hits_; }

  private:
    Outcome<std::vector<SoundHit>> hits_;
};

TEST(Sounds, SpansDropUnsureHitsAndSpeechAndMergeNeighbours) {
    const std::vector<SoundHit> hits = {
        {"dog_bark", 0, 3000, 0.9},     {"dog_bark", 3000, 6000, 0.8},
        {"cat_meow", 6000, 9000, 0.59}, {"speech", 6000, 9000, 0.99},
        {"silence", 6000, 9000, 0.99},  {"speech_synthesizer", 6000, 9000, 0.99},
        {"dog_bark", 6600, 9000, 0.7},  {"dog_bark", 9500, 9000, 0.7},
        {"siren", 9000, 12000, 0.6},
    };
    // The two barks that touch at 3000 become one span, while the gap from 6000 to 6600 keeps the
    // third apart. A score of 0.59 is too low and 0.6 is enough; speech and silence are dropped at
    // any score, as is the hit that ends before it starts. Underscores become spaces.
    EXPECT_EQ(sound_spans(hits),
              (std::vector<Sound>{
                  {"dog bark", 0, 6000}, {"dog bark", 6600, 9000}, {"siren", 9000, 12000}}));

    std::vector<SoundHit> many;
    // Alternating labels keep touching hits from merging, so 2100 separate spans compete for the
    // capped list.
    for (std::uint64_t i = 0; i < 2100; ++i)
        many.push_back({i % 2 ? "a" : "b", i * 3000, i * 3000 + 3000, 0.9});
    // Lies within the last "a" hit, which is itself past the cap, so it must neither add a span
    // nor upset the count.
    many.push_back({"a", 2099 * 3000, 2099 * 3000 + 1, 0.9});
    EXPECT_EQ(sound_spans(many).size(), kMaxSoundSpans);
}

TEST(Sounds, ClassifierResultsReachTheReportAndItsFailureIsNoSounds) {
    TempDir dir, scratch;
    const std::string tone = make_tone(dir, "tone.wav", 1);
    FakeClassifier heard(std::vector<SoundHit>{{"church_bell", 0, 3000, 0.95}});
    Fd out = testing::output_file(scratch);
    {
        // The report passes through the writer, so it is flushed before the file is read back.
        Output writer(out.get());
        ASSERT_TRUE(report_media(tone, writer, heard).ok());
        ASSERT_TRUE(writer.flush().ok());
    }
    EXPECT_TRUE(testing::contents(out.get()).ends_with(
        R"("sounds":[{"label":"church bell","start_ms":0,"end_ms":3000}]})"));

    FakeClassifier broken(JobFailure::failed("no model"));
    Fd out2 = testing::output_file(scratch);
    {
        Output writer(out2.get());
        // A classifier that fails must not cost the user the other facts: the report still
        // succeeds, with an empty list of sounds.
        ASSERT_TRUE(report_media(tone, writer, broken).ok());
        ASSERT_TRUE(writer.flush().ok());
    }
    EXPECT_TRUE(testing::contents(out2.get()).ends_with(R"("sounds":[]})"));
}

TEST(Sounds, ReportStaysValidAndBoundedWhateverTheStrings) {
    MediaFacts facts;
    facts.duration_ms = 5 * 3600 * 1000;
    facts.title = std::string(4 << 20, '\x01');
    facts.artist = std::string(1 << 20, '"') + "\xff\xfe";
    facts.album = "caf\xc3\xa9 \xe2\x82";  // cut in the middle of a character
    // As many spans as are allowed, with long labels whose backslashes each double when escaped,
    // to press on the total size from the other side.
    for (std::size_t i = 0; i < kMaxSoundSpans; ++i)
        facts.sounds.push_back({std::string(10'000, '\\'), i, i + 1});
    const std::string report = write_media_report(facts);
    EXPECT_LE(report.size(), 1u << 20);
    // Parsing is itself a check: it throws on broken escapes and on bytes that are not valid
    // UTF-8.
    const auto parsed = nlohmann::json::parse(report);
    // Each of the two bytes of the cut character turns into its own replacement character.
    EXPECT_EQ(parsed["album"], "caf\u00e9 \ufffd\ufffd");
    EXPECT_EQ(parsed["sounds"].size(), kMaxSoundSpans);
    // The budget counts escaped bytes: at six per character, a sixth of it is left of the title
    // once parsed.
    EXPECT_EQ(parsed["title"].get<std::string>().size(), kMetadataJsonBudget / 6);
}

}  // namespace
}  // namespace fennu::extract
