// The real whisper-cli, built beside the application, on the tiny random-weight speech model the
// build makes and a recording spoken by espeak-ng. Random weights give nonsense words: the tests
// look at the run, the transcript's form and the clean-up, never at the words.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

#include "fennu/base/testing/files.hpp"
#include "fennu/extract/speech.hpp"
#include "fennu/extract/speech_model.hpp"
#include "fennu/models/model_files.hpp"

namespace fennu::extract {
namespace {

namespace fs = std::filesystem;
using base::testing::TempDir;
using json = nlohmann::json;

const fs::path kCli = WHISPER_CLI;
const fs::path kModels = TEST_MODELS;

std::string slurp(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

int run(const std::string& command) {
    const int status = std::system(command.c_str());
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// A spoken sentence as the extraction helper hands recordings over: 16 kHz mono 16-bit WAV.
fs::path spoken_wav(const fs::path& folder) {
    const fs::path raw = folder / "raw.wav", wav = folder / "speech.wav";
    EXPECT_EQ(run("espeak-ng -w '" + raw.string() +
                  "' 'The meeting moved to Thursday at nine in the morning.'"),
              0);
    EXPECT_EQ(run("sox '" + raw.string() + "' -r 16000 -c 1 -b 16 '" + wav.string() + "'"), 0);
    fs::remove(raw);
    return wav;
}

TEST(RealSpeech, WritesTheTranscriptShapeTheRunnerReads) {
    TempDir dir;
    const fs::path wav = spoken_wav(dir.path());
    // The runner's exact command line, run by hand so the file can be looked at.
    const std::string prefix = (dir.path() / "transcript").string();
    ASSERT_EQ(run("'" + kCli.string() + "' -m '" + (kModels / "whisper.bin").string() + "' -f '" +
                  wav.string() + "' -l auto -oj -np -t 2 -of '" + prefix + "' >/dev/null 2>&1"),
              0);
    const std::string text = slurp(prefix + ".json");
    auto doc = json::parse(text, nullptr, false, true);
    ASSERT_FALSE(doc.is_discarded()) << text.substr(0, 400);
    ASSERT_TRUE(doc.contains("transcription") && doc["transcription"].is_array());
    ASSERT_FALSE(doc["transcription"].empty());
    for (const auto& segment : doc["transcription"]) {
        ASSERT_TRUE(segment["offsets"]["from"].is_number_unsigned()) << segment.dump();
        ASSERT_TRUE(segment["offsets"]["to"].is_number_unsigned()) << segment.dump();
        ASSERT_TRUE(segment["text"].is_string()) << segment.dump();
    }
    EXPECT_TRUE(parse_transcript(text).has_value());
}

TEST(RealSpeech, RunnerTranscribesARecordingAndLeavesNoTranscriptBehind) {
    TempDir dir;
    const fs::path wav = spoken_wav(dir.path());
    SpeechRunner runner(kCli, kModels / "whisper.bin");
    auto segments = runner.transcribe(wav, dir.path());
    ASSERT_TRUE(segments.has_value()) << segments.error().message();
    for (std::size_t i = 1; i < segments->size(); ++i)
        EXPECT_LE((*segments)[i - 1].start_ms, (*segments)[i].start_ms);
    for (const auto& s : *segments) {
        EXPECT_FALSE(s.text.empty());
        EXPECT_LE(s.start_ms, s.end_ms);
    }
    EXPECT_FALSE(fs::exists(dir.path() / kTranscriptName));
}

// The made model whose decoder ends writes "done." once per 30 s window: a recording longer
// than one window comes back as one segment per window, in order, and the run ends.
TEST(RealSpeech, ALongRecordingComesBackWindowByWindow) {
    TempDir dir;
    const fs::path one = spoken_wav(dir.path()), wav = dir.path() / "long.wav";
    std::string parts;
    for (int i = 0; i < 12; ++i) parts += " '" + one.string() + "'";
    ASSERT_EQ(run("sox" + parts + " '" + wav.string() + "' trim 0 45"), 0);
    SpeechRunner runner(kCli, kModels / "whisper-ends.bin");
    auto segments = runner.transcribe(wav, dir.path());
    ASSERT_TRUE(segments.has_value()) << segments.error().message();
    ASSERT_EQ(segments->size(), 2u);
    EXPECT_EQ((*segments)[0], (core::SpeechSegment{0, 30000, "done."}));
    // The program closes the last window at its full 30 s, past the recording's end.
    EXPECT_EQ((*segments)[1].start_ms, 30000u);
    EXPECT_EQ((*segments)[1].text, "done.");
}

// Our own child whisper-cli's process id, 0 while there is none.
pid_t child_cli() {
    for (const auto& entry : fs::directory_iterator("/proc")) {
        const std::string name = entry.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        const std::string stat = slurp(entry.path() / "stat");
        const auto close = stat.rfind(')');
        if (close == std::string::npos || stat.find("(whisper-cli)") == std::string::npos) continue;
        std::istringstream rest(stat.substr(close + 2));
        char state = 0;
        pid_t parent = 0;
        rest >> state >> parent;
        if (parent == ::getpid()) return std::stoi(name);
    }
    return 0;
}

TEST(RealSpeech, AKilledOrMissingProgramIsReportedAsSuch) {
    TempDir dir;
    const fs::path wav = spoken_wav(dir.path());
    SpeechSeams seams = SpeechSeams::system();
    seams.sleep = [](std::chrono::milliseconds pause) {
        if (const pid_t pid = child_cli()) ::kill(pid, SIGKILL);
        std::this_thread::sleep_for(pause);
    };
    SpeechRunner killed(kCli, kModels / "whisper.bin", seams);
    auto result = killed.transcribe(wav, dir.path());
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), HelperError::failed("speech helper failed"));
    EXPECT_FALSE(fs::exists(dir.path() / kTranscriptName));

    SpeechRunner missing(dir.path() / "whisper-cli", kModels / "whisper.bin");
    result = missing.transcribe(wav, dir.path());
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), HelperError::failed("could not start speech helper: " +
                                                  base::IoError::from_errno(ENOENT).message));
}

TEST(RealSpeech, ProgramBesideAndTestListModelAreFound) {
    EXPECT_EQ(whisper_cli_in(kCli.parent_path()), kCli);
    models::ModelSetup setup;
    setup.models_dir = kModels;
    setup.manifest_text = slurp(kModels / "test-models.json");
    EXPECT_EQ(verified_speech_model(setup), kModels / "whisper.bin");
}

}  // namespace
}  // namespace fennu::extract
