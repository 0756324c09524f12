#pragma once
// Audio and video files: facts, sounds heard, speech audio and still frames.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "job_io.hpp"
#include "media_frame.hpp"
#include "outcome.hpp"

namespace fennu::extract {

inline constexpr double kSoundConfidenceThreshold = 0.6;
inline constexpr std::uint64_t kSoundMergeGapMs = 500;
inline constexpr std::size_t kMaxSoundSpans = 2000;
inline constexpr int kMaxFrameSide = 448;
inline constexpr double kFrameToleranceSeconds = 2;
inline constexpr double kFrameStepSeconds = 10;
inline constexpr std::size_t kMaxFrames = 360;
inline constexpr std::uint64_t kSpeechAudioCap = 460'800'000;  // 4 hours at 16 kHz, 16-bit mono
// A report with every string at its budget stays under about 1 MiB.
inline constexpr std::size_t kMetadataJsonBudget = 64 * 1024;
inline constexpr std::size_t kLabelJsonBudget = 256;

// One result of a sound classifier over a window of the recording.
struct SoundHit {
    std::string label;
    std::uint64_t start_ms = 0;
    std::uint64_t end_ms = 0;
    double confidence = 0;
};

struct Sound {
    std::string label;
    std::uint64_t start_ms = 0;
    std::uint64_t end_ms = 0;
    bool operator==(const Sound&) const = default;
};

// Classifies the sounds of a recording in 3-second windows. There is no sound model on Linux:
// the default finds none.
class SoundClassifier {
  public:
    virtual ~SoundClassifier() = default;
    virtual Outcome<std::vector<SoundHit>> classify(const std::string& path) = 0;
};

class NoSoundClassifier final : public SoundClassifier {
  public:
    Outcome<std::vector<SoundHit>> classify(const std::string&) override {
        return std::vector<SoundHit>{};
    }
};

// Drops unsure hits and speech, then merges neighbours with the same label into spans.
std::vector<Sound> sound_spans(const std::vector<SoundHit>& hits);

struct MediaFacts {
    std::optional<std::uint64_t> duration_ms;
    std::optional<std::string> title;
    std::optional<std::string> artist;
    std::optional<std::string> album;
    bool has_video = false;
    bool has_audio = false;
    std::vector<Sound> sounds;
};

Outcome<MediaFacts> inspect_media(const std::string& path);
// The compact `Wire` object; long strings are cut to their budget.
std::string write_media_report(const MediaFacts& facts);
// Mode "media" with a given classifier.
Status report_media(const std::string& path, Output& out, SoundClassifier& classifier);

// The first audio track as 16 kHz mono 16-bit WAV into `fd`, at most `cap` sample bytes.
Status write_speech_wav(const std::string& path, int fd, std::uint64_t cap = kSpeechAudioCap);

// The times (seconds) at which frames are taken from a video of `duration` seconds.
std::vector<double> frame_times(double duration);

struct GrabbedFrame {
    std::uint64_t time_ms = 0;
    std::string jpeg;
};
Outcome<std::vector<GrabbedFrame>> grab_frames(const std::string& path);

}  // namespace fennu::extract
