#pragma once
// Speech to text through the outside whisper-cli program: one run per recording on a 16 kHz mono
// 16-bit WAV file, its JSON transcript read back as timed segments.

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <string_view>
#include <vector>

#include "fennu/core/extractor.hpp"
#include "fennu/extract/helper.hpp"

namespace fennu::extract {

// The name of the transcript the program writes into the work folder.
inline constexpr std::string_view kTranscriptName = "transcript.json";
inline constexpr uint64_t kTranscriptCap = 8 * 1024 * 1024;
inline constexpr std::size_t kMaxSegmentChars = 2000;

// What tests replace: the processor count, the monotonic clock and the sleep between polls.
struct SpeechSeams {
    // The processors this process may use (affinity and CPU quota); 0 or negative when unknown.
    std::function<long()> online_processors;
    std::function<std::chrono::steady_clock::time_point()> now;
    std::function<void(std::chrono::milliseconds)> sleep;

    static SpeechSeams system();
};

// 1..8 threads: the online processors, 4 when their number is unknown.
unsigned speech_thread_count(long online_processors);

// 120 s plus two seconds per second of 16 kHz mono 16-bit audio (the header counts).
std::chrono::seconds speech_timeout(uint64_t wav_bytes);

class SpeechRunner {
  public:
    SpeechRunner(std::filesystem::path cli, std::filesystem::path model,
                 SpeechSeams seams = SpeechSeams::system());

    // The segments of the recording, ordered by start. `work_folder` is a private folder that
    // holds the WAV; the program writes its transcript there, and it is gone when this returns.
    // DiskFull when that folder's disk has no room for the transcript, before the program runs
    // or when it failed with the disk left without room.
    [[nodiscard]] std::expected<std::vector<core::SpeechSegment>, HelperError> transcribe(
        const std::filesystem::path& wav, const std::filesystem::path& work_folder) const;

    std::filesystem::path cli;
    std::filesystem::path model;
    unsigned threads;
    bool background = false;  // nice value 10; the indexer sets it

  private:
    SpeechSeams seams_;
};

// The transcript's segments, cleaned and ordered; Damaged for anything that is not a transcript.
// The bytes need not be valid UTF-8.
[[nodiscard]] std::expected<std::vector<core::SpeechSegment>, HelperError> parse_transcript(
    std::string_view bytes);

}  // namespace fennu::extract
