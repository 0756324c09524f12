/*
 * Runs SpeechRunner against a fake command-line program and tests parse_transcript on its own. The
 * fixture writes a JSON script where the model belongs, and the fake acts it out: it writes
 * segments, fails, hangs or leaves no transcript. The fake also leaves its arguments and process
 * id in files next to the model, which the tests read back. Clock, pauses and processor count come
 * in through SpeechSeams, so time-outs and failed waits can be staged without long delays. Most
 * failure checks also make sure that no transcript stays in the work folder.
 */
#include "fennu/extract/speech.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <cerrno>
#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>

#include "fennu/base/disk_room.hpp"
#include "fennu/base/testing/files.hpp"
#include "fennu/base/testing/small_disk.hpp"

namespace fennu::extract {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using base::testing::TempDir;
using core::SpeechSegment;
using json = nlohmann::json;
using Kind = HelperError::Kind;

std::string slurp(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

void write_file(const fs::path& path, std::string_view bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << bytes;
}

// The real clock with short pauses, so that runs end as soon as the fake does.
SpeechSeams quick_seams(long processors = 6) {
    SpeechSeams seams = SpeechSeams::system();
    // A fixed count keeps the thread number, and with it the expected command line, the same on
    // every machine.
    seams.online_processors = [processors] { return processors; };
    // The requested pause is ignored: the runner polls every 2 ms here, however long it asked to
    // wait.
    seams.sleep = [](std::chrono::milliseconds) { std::this_thread::sleep_for(2ms); };
    return seams;
}

// Holds the folders and the script-driven run that the tests share. The model lies outside the
// work folder, so the files the fake leaves beside it do not mix with the recording and the
// transcript.
class SpeechTest : public ::testing::Test {
  protected:
    void SetUp() override { fs::create_directory(work_); }

    // Runs the fake whisper-cli on a WAV of `wav_bytes` bytes with the script as its model.
    std::expected<std::vector<SpeechSegment>, HelperError> run(const json& script,
                                                               uint64_t wav_bytes = 44,
                                                               SpeechSeams seams = quick_seams()) {
        write_file(model_, script.dump());
        // The recording is all zero bytes; what counts is that it exists and how long it is,
        // because its size sets the time-out.
        write_file(wav_, std::string(wav_bytes, '\0'));
        SpeechRunner runner(FAKE_WHISPER_CLI, model_, std::move(seams));
        return runner.transcribe(wav_, work_);
    }

    bool transcript_left() const { return fs::exists(work_ / "transcript.json"); }

    // Declared first because the paths below are built from it.
    TempDir dir_;
    fs::path work_ = dir_ / "work";
    fs::path model_ = dir_ / "model.bin";
    fs::path wav_ = work_ / "audio.wav";
};

TEST(SpeechSettingsTest, ThreadsAreHalfTheProcessorsUpToEight) {
    // Halves are rounded down, so 17 gives 8 and 3 gives 1. A single processor would give 0 and is
    // lifted to 1, while 32 would give 16 and is held at 8. A count of zero or less tells nothing
    // about the machine and gives 4.
    const std::pair<long, unsigned> cases[] = {{32, 8}, {17, 8}, {12, 6}, {8, 4}, {3, 1},
                                               {2, 1},  {1, 1},  {0, 4},  {-1, 4}};
    for (auto [online, threads] : cases) {
        SCOPED_TRACE(online);
        EXPECT_EQ(speech_thread_count(online), threads);
        // The runner takes its thread count from the seam when it is built, before any run.
        SpeechRunner runner("cli", "model", quick_seams(online));
        EXPECT_EQ(runner.threads, threads);
        EXPECT_FALSE(runner.background);
    }
}

TEST(SpeechSettingsTest, TimeOutGrowsWithTheRecording) {
    // The base is 120 s, with 2 s more for each full 32000 bytes, one second of 16 kHz 16-bit mono
    // sound. Here 320044 / 32000 is 10 in whole numbers, so 120 + 20 = 140 s. The header is not
    // taken off first: exactly 32000 bytes already count as a second.
    EXPECT_EQ(speech_timeout(320'044), 140s);  // 10 s of audio and the header
    EXPECT_EQ(speech_timeout(31'999), 120s);
    EXPECT_EQ(speech_timeout(32'000), 122s);
    EXPECT_EQ(speech_timeout(0), 120s);
}

TEST_F(SpeechTest, RunsTheProgramWithTheExactCommandLine) {
    auto result = run({{"segments", {{0, 900, " hello "}}}}, 44, quick_seams(6));
    ASSERT_TRUE(result) << result.error().message();
    EXPECT_EQ(*result, (std::vector<SpeechSegment>{{0, 900, "hello"}}));
    // One argument per line, as the fake records them. Six processors give the 3 after -t, and the
    // path after -of has no .json, because the program adds that ending itself.
    const std::string expected = "-m\n" + model_.string() + "\n-f\n" + wav_.string() +
                                 "\n-l\nauto\n-oj\n-np\n-t\n3\n-of\n" +
                                 (work_ / "transcript").string() + "\n";
    EXPECT_EQ(slurp(model_.string() + ".argv"), expected);
    EXPECT_FALSE(transcript_left());
}

TEST_F(SpeechTest, CleansAndOrdersTheProgramsSegments) {
    auto result = run({{"segments",
                        {{0, 100, "  hello  "},
                         {100, 200, "[BLANK_AUDIO]"},
                         {200, 300, "(wind blowing)"},
                         {300, 400, ""},
                         {900, 950, "(unclosed"},
                         {500, 400, "backwards"},
                         {400, 400, "instant"}}}});
    ASSERT_TRUE(result) << result.error().message();
    // Bracketed and empty texts go, and so does the segment that ends before it starts. One that
    // ends where it starts stays, and so does an unclosed bracket. The rest is ordered by start,
    // so 400 comes before 900 although the program wrote it later.
    EXPECT_EQ(*result, (std::vector<SpeechSegment>{
                           {0, 100, "hello"}, {400, 400, "instant"}, {900, 950, "(unclosed"}}));
    EXPECT_FALSE(transcript_left());
}

TEST_F(SpeechTest, ReadsTheTranscriptAsTheProgramWritesIt) {
    // Quotes and backslashes come escaped; a newline or a tab token comes raw in its string.
    auto result =
        run({{"segments", {{0, 900, " say \"yes\" \\ no"}, {900, 1500, " one\ntwo\tthree"}}}});
    ASSERT_TRUE(result) << result.error().message();
    // The raw newline and tab are dropped and not turned into spaces, so the three words run
    // together.
    EXPECT_EQ(*result, (std::vector<SpeechSegment>{{0, 900, "say \"yes\" \\ no"},
                                                   {900, 1500, "onetwothree"}}));
}

TEST_F(SpeechTest, AnOldTranscriptIsRemovedBeforeTheRun) {
    // If this file outlived the start of the run, its text would pass for the new recording's,
    // since the fake writes nothing this time.
    write_file(work_ / "transcript.json",
               R"({"transcription":[{"offsets":{"from":0,"to":1},"text":"stale"}]})");
    auto result = run({{"no_transcript", true}});
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind, Kind::Damaged);
    EXPECT_FALSE(transcript_left());
}

TEST_F(SpeechTest, FailuresAndTheirTexts) {
    struct Case {
        const char* name;
        json script;
        HelperError expected;
    };
    // The first two rows leave a valid transcript, so they show that a bad exit outweighs it. The
    // last row is one byte past the cap, the smallest size that is refused.
    const Case cases[] = {
        {"exit 1 with a transcript",
         {{"segments", {{0, 1, "hi"}}}, {"exit", 1}},
         HelperError::failed("speech helper failed")},
        {"killed by a signal",
         {{"segments", {{0, 1, "hi"}}}, {"abort", true}},
         HelperError::failed("speech helper failed")},
        {"no transcript", {{"no_transcript", true}}, HelperError::damaged()},
        {"not a transcript", {{"transcript", "{\"transcription\": 5}"}}, HelperError::damaged()},
        {"9 MiB", {{"size", 9 * 1024 * 1024}}, HelperError::too_large()},
        {"8 MiB + 1", {{"size", kTranscriptCap + 1}}, HelperError::too_large()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto result = run(c.script);
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error(), c.expected);
        EXPECT_FALSE(transcript_left());
    }
}

// The transcript's room (at most the cap) is asked for on the work folder's disk before the
// program runs: without it the run is DiskFull, never a damaged recording.
TEST_F(SpeechTest, NoRoomForTheTranscriptIsDiskFullBeforeTheRun) {
    base::testing::SmallDisk disk(dir_ / "disk", "24m");
    if (!disk.mounted()) GTEST_SKIP() << "mounting a tmpfs needs root";
    // The work folder is the small disk itself, so the fixture's own run, which works on the
    // ordinary disk, cannot be used here.
    const fs::path work = dir_ / "disk";
    const fs::path wav = work / "audio.wav";
    write_file(model_, json{{"segments", {{0, 900, "hello"}}}}.dump());
    write_file(wav, std::string(44, '\0'));
    // The room asked for is the cap plus the general headroom. The two rows lie 1 MiB below and 1
    // MiB above that sum.
    const std::pair<uint64_t, bool> cases[] = {
        {kTranscriptCap + base::kRoomHeadroomBytes - 1024 * 1024, false},
        {kTranscriptCap + base::kRoomHeadroomBytes + 1024 * 1024, true},
    };
    for (const auto& [free, room] : cases) {
        SCOPED_TRACE(free);
        // Cleared before each pass, so that the file's presence tells whether the program ran in
        // this pass.
        fs::remove(model_.string() + ".argv");
        disk.empty();
        ASSERT_TRUE(disk.leave_free(free));
        SpeechRunner runner(FAKE_WHISPER_CLI, model_, quick_seams());
        auto result = runner.transcribe(wav, work);
        EXPECT_EQ(result.has_value(), room);
        EXPECT_EQ(fs::exists(model_.string() + ".argv"), room) << "the program ran";
        if (!room) {
            ASSERT_FALSE(result);
            EXPECT_EQ(result.error(), HelperError::disk_full());
        }
    }
}

TEST_F(SpeechTest, ATranscriptOfExactlyTheCapIsRead) {
    // The cap itself is still allowed; one byte more is the too-large row among the failures
    // above.
    auto result = run({{"size", kTranscriptCap}});
    ASSERT_TRUE(result) << result.error().message();
    EXPECT_TRUE(result->empty());
    EXPECT_FALSE(transcript_left());
}

TEST_F(SpeechTest, AMissingWavOrProgramFailsBeforeAnyRun) {
    SpeechRunner runner(FAKE_WHISPER_CLI, model_, quick_seams());
    auto no_wav = runner.transcribe(work_ / "missing.wav", work_);
    ASSERT_FALSE(no_wav);
    EXPECT_EQ(no_wav.error(), HelperError::damaged());
    EXPECT_FALSE(fs::exists(model_.string() + ".argv"));

    // Four bytes are enough, because the program is missing and the run fails at the start, before
    // anything reads the sound.
    write_file(wav_, "RIFF");
    SpeechRunner missing(dir_ / "no-such-cli", model_, quick_seams());
    auto no_cli = missing.transcribe(wav_, work_);
    ASSERT_FALSE(no_cli);
    EXPECT_EQ(no_cli.error(), HelperError::failed("could not start speech helper: " +
                                                  base::IoError::from_errno(ENOENT).message));
}

TEST_F(SpeechTest, ARunPastItsTimeOutIsKilledAndItsTranscriptIgnored) {
    // Each 200 ms pause moves the clock on by 20 s: 140 s is reached after seven pauses and
    // passed after the eighth. The fake's process id must be written before time runs.
    auto clock = std::make_shared<std::chrono::steady_clock::time_point>();
    auto pauses = std::make_shared<int>(0);
    const fs::path pid_file = model_.string() + ".pid";
    SpeechSeams seams = quick_seams();
    seams.now = [clock] { return *clock; };
    seams.sleep = [clock, pauses, pid_file](std::chrono::milliseconds pause) {
        EXPECT_EQ(pause, 200ms);
        // The file appears before its number is written: wait for the number.
        for (int i = 0; i < 5000 && slurp(pid_file).empty(); ++i) std::this_thread::sleep_for(2ms);
        *clock += pause * 100;
        ++*pauses;
    };
    // The 320044 bytes give the 140 s limit. Eight pauses mean that exactly 140 s is still within
    // it, and only the 160 s after the eighth is past it.
    auto result = run({{"segments", {{0, 1, "hi"}}}, {"hang", true}}, 320'044, std::move(seams));
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), HelperError::timed_out());
    EXPECT_EQ(*pauses, 8);

    const pid_t pid = std::stoi(slurp(pid_file));
    // Signal 0 sends nothing and only asks whether the process exists. A killed child that nobody
    // had waited for would still be found, so ESRCH proves the reaping as well.
    EXPECT_EQ(::kill(pid, 0), -1);  // killed and reaped
    EXPECT_EQ(errno, ESRCH);
    EXPECT_FALSE(transcript_left());
}

TEST_F(SpeechTest, AFailedWaitIsReported) {
    // Someone else reaps the program between two polls.
    const fs::path pid_file = model_.string() + ".pid";
    SpeechSeams seams = quick_seams();
    seams.sleep = [pid_file](std::chrono::milliseconds) {
        for (int i = 0; i < 5000 && slurp(pid_file).empty(); ++i) std::this_thread::sleep_for(2ms);
        const pid_t pid = std::stoi(slurp(pid_file));
        ::kill(pid, SIGKILL);
        // This call can collect the fake because it is a child of the test process itself. The
        // runner's next wait then has no child left and gets ECHILD.
        int status = 0;
        ::waitpid(pid, &status, 0);
    };
    auto result = run({{"hang", true}}, 44, std::move(seams));
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(),
              HelperError::failed("wait failed: " + base::IoError::from_errno(ECHILD).message));
    EXPECT_FALSE(transcript_left());
}

// The transcript reader on its own: forms, faults and cleaning.

std::expected<std::vector<SpeechSegment>, HelperError> parse(std::string_view text) {
    return parse_transcript(text);
}

TEST(TranscriptTest, ObjectsMayComeAsArraysOfTheirMembers) {
    // All forms below must give this one segment. In the pure array form the brackets stand, from
    // outside in, for the document, the segment list, the segment and its offsets, with members in
    // the order from, to and offsets, text. Objects may list their members in any order and carry
    // unknown ones, which are skipped.
    const std::vector<SpeechSegment> one{{10, 20, "hi"}};
    const char* forms[] = {
        R"({"transcription":[{"offsets":{"from":10,"to":20},"text":"hi"}]})",
        R"([[[[10,20],"hi"]]])",
        R"({"transcription":[[{"from":10,"to":20},"hi"]]})",
        R"([[{"text":"hi","offsets":[10,20]}]])",
        R"({"x":[{"text":1}],"transcription":[{"offsets":{"to":20,"from":10,"y":{}},"text":"hi","z":null}],"x":2})",
        " \t\r\n{\"transcription\":[{\"offsets\":{\"from\":10,\"to\":20},\"text\":\"hi\"}]} \t\r\n",
    };
    for (const char* text : forms) {
        SCOPED_TRACE(text);
        auto result = parse(text);
        ASSERT_TRUE(result);
        EXPECT_EQ(*result, one);
    }
    auto empty = parse(R"({"transcription":[]})");
    ASSERT_TRUE(empty);
    EXPECT_TRUE(empty->empty());
}

TEST(TranscriptTest, RawControlBytesAreReadOnlyInsideStrings) {
    // The model string ends in an escaped backslash, so a reader that took the quote after it for
    // an escaped one would lose track of where strings end. The newline and tab that follow stand
    // outside strings, where JSON allows them as white space.
    auto raw =
        parse(std::string(R"({"model":"a)") + "\x01\x1f" + R"(\\","transcription":[)" + "\n\t" +
              R"({"offsets":{"from":0,"to":1},"text":"\"x\")" + "\x02\r" + R"(y"}]})");
    ASSERT_TRUE(raw);
    EXPECT_EQ(*raw, (std::vector<SpeechSegment>{{0, 1, "\"x\"y"}}));
    // The byte 1 or 2 stands between tokens here, where only white space may, so the whole
    // document is refused.
    for (const std::string& text : {std::string(R"({"transcription":[])") + "\x01}",
                                    std::string("\x02") + R"({"transcription":[]})"}) {
        auto damaged = parse(text);
        ASSERT_FALSE(damaged);
        EXPECT_EQ(damaged.error(), HelperError::damaged());
    }
}

TEST(TranscriptTest, AnythingElseIsDamaged) {
    // One fault spoils the whole document: nothing is returned for the parts that were fine. Known
    // members must appear exactly once, arrays must have the exact length, and times must be whole
    // numbers from 0 up to 64 bits; 18446744073709551616 is 2^64, one too many. After the document
    // only white space may follow.
    const char* texts[] = {
        "",
        "null",
        "{}",
        R"({"transcription":[{"offsets":{"from":1,"to":2}}]})",      // no text
        R"({"transcription":[{"text":"a"}]})",                       // no offsets
        R"({"transcription":[{"offsets":{"from":1},"text":"a"}]})",  // no to
        R"({"transcription":[],"transcription":[]})",                // repeated
        R"({"transcription":[{"offsets":{"from":1,"to":2},"text":"a","text":"b"}]})",
        R"({"transcription":[{"offsets":{"from":1,"to":2,"from":1},"text":"a"}]})",
        R"({"transcription":[{"offsets":{"from":1,"to":2},"offsets":{"from":1,"to":2},"text":"a"}]})",
        R"([[[[1],"a"]]])",      // too few
        R"([[[[1,2,3],"a"]]])",  // too many
        R"([[[[1,2],"a",null]]])",
        R"([[],[]])",
        "[]",
        R"({"transcription":[{"offsets":{"from":-1,"to":2},"text":"a"}]})",
        R"({"transcription":[{"offsets":{"from":1.5,"to":2},"text":"a"}]})",
        R"({"transcription":[{"offsets":{"from":1,"to":18446744073709551616},"text":"a"}]})",
        R"({"transcription":[{"offsets":{"from":1,"to":2},"text":5}]})",
        R"({"transcription":[{"offsets":null,"text":"a"}]})",
        R"({"transcription":{}})",
        R"({"transcription":[5]})",
        R"({"transcription":[]} x)",
        R"({"transcription":[]}{})",
        R"({"transcription":[])",
    };
    for (const char* text : texts) {
        SCOPED_TRACE(text);
        auto result = parse(text);
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error(), HelperError::damaged());
    }
}

std::string one_segment(uint64_t from, uint64_t to, const std::string& text) {
    // The doubled braces make a list holding one object. Writing it with dump turns control
    // characters below 0x20 into escapes, so the cleaning is tested apart from the reading of raw
    // bytes.
    return json{{"transcription", {{{"offsets", {{"from", from}, {"to", to}}}, {"text", text}}}}}
        .dump();
}

TEST(TranscriptTest, SegmentTextIsCleaned) {
    struct Case {
        std::string text;
        std::optional<std::string> kept;
    };
    // Control characters are taken out before the brackets are looked at, which is why the last
    // row is dropped as an aside. Brackets count only when they enclose the whole text, so "(a) b"
    // stays. Trimming also covers the wide space U+3000 and the no-break space U+00A0.
    const Case cases[] = {
        {" hello ", "hello"},
        {"\u3000hello\u00a0\n", "hello"},
        {"[Music]", std::nullopt},
        {"(laughs)", std::nullopt},
        {"", std::nullopt},
        {"   ", std::nullopt},
        {"\x01\x7f", std::nullopt},
        {"(unclosed", "(unclosed"},
        {"[open", "[open"},
        {"(a) b", "(a) b"},
        {"a\x01"
         "b\x1f\x7f\u0085\u009fc\td",
         "abcd"},
        {"\x01(aside)\x02", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        auto result = parse(one_segment(5, 6, c.text));
        ASSERT_TRUE(result);
        // A segment with no text left is dropped without an error: the parse succeeds with an
        // empty list.
        if (!c.kept) {
            EXPECT_TRUE(result->empty());
            continue;
        }
        ASSERT_EQ(result->size(), 1u);
        EXPECT_EQ(result->front(), (SpeechSegment{5, 6, *c.kept}));
    }
}

TEST(TranscriptTest, LongTextKeepsItsFirstTwoThousandCharacters) {
    std::string text;
    // Every third character is a control byte, which leaves 2000 accented letters, and the one
    // appended below is number 2001. Were the limit applied before cleaning, 667 of the first 2000
    // would be control bytes and only 1333 letters would remain; were it in bytes, 1000 would.
    for (int i = 0; i < 3000; ++i) text += i % 3 == 0 ? "\x01" : "\u00e9";  // two bytes each
    auto result = parse(one_segment(0, 1, text + "\u00e0"));
    ASSERT_TRUE(result);
    ASSERT_EQ(result->size(), 1u);
    std::string expected;
    for (int i = 0; i < 2000; ++i) expected += "\u00e9";
    EXPECT_EQ(result->front().text, expected);
}

TEST(TranscriptTest, InvalidUtf8IsReplaced) {
    // Written by hand because dump throws on invalid UTF-8. The byte stands in a literal of its
    // own, since the b after it would otherwise be read as part of the hex escape.
    auto result = parse(std::string(R"({"transcription":[{"offsets":{"from":0,"to":1},"text":"a)") +
                        "\xff" + "b\"}]}");
    ASSERT_TRUE(result);
    ASSERT_EQ(result->size(), 1u);
    EXPECT_EQ(result->front().text, "a\ufffdb");
}

TEST(TranscriptTest, TimesDecideWhatIsKeptAndTheOrder) {
    auto result = parse(R"([[
        [[500, 600], "b"], [[100, 200], "a"], [[500, 500], "c"], [[0, 10], "z"],
        [[300, 299], "backwards"], [[100, 150], "a2"]]])");
    ASSERT_TRUE(result);
    // Only the start decides the order, and equal starts keep the order of the input: a comes
    // before a2 although it ends later, and b before c. The segment from 300 to 299 is dropped.
    EXPECT_EQ(
        *result,
        (std::vector<SpeechSegment>{
            {0, 10, "z"}, {100, 200, "a"}, {100, 150, "a2"}, {500, 600, "b"}, {500, 500, "c"}}));
}

}  // namespace
}  // namespace fennu::extract
