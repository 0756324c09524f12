#pragma once
// The one microphone recording that may exist at a time, shared by dictated searches and voice
// notes: its private work folder, the monitor that bounds its length, and the hold-to-talk
// helpers of the voice-note shortcut.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "fennu/base/error.hpp"
#include "fennu/base/poison.hpp"
#include "fennu/platform/voice_recorder.hpp"

namespace fennu::desktop::voice {

using Instant = std::chrono::steady_clock::time_point;

enum class RecordingMode : uint8_t { Dictation = 0, VoiceNote = 1 };
inline constexpr uint8_t kAnyMode = 2;

inline constexpr std::string_view kAudioFileName = "voice.wav";
inline constexpr std::chrono::seconds kDictationLimit{35};
inline constexpr std::chrono::seconds kVoiceNoteLimit{1805};

// Unavailable: the models are in place but the speech program is missing.
enum class StartOutcome : uint8_t { Listening, NeedsModel, Unavailable, NoAccess, Paused, Failed };
std::string_view start_outcome_word(StartOutcome outcome);

struct Recording {
    std::filesystem::path folder;
    Instant started;
    uint64_t serial = 0;
    RecordingMode mode = RecordingMode::Dictation;
    bool stop_requested = false;
};

struct DictationSeams {
    // A new private folder for one recording.
    std::function<std::expected<std::filesystem::path, base::IoError>()> make_folder;
    std::function<Instant()> now = [] { return std::chrono::steady_clock::now(); };
    // False when stopped before the time passed.
    std::function<bool(std::stop_token, std::chrono::milliseconds)> sleep;
    // Starts a named thread that is stopped and joined at quit.
    std::function<void(std::string, std::move_only_function<void(std::stop_token)>)> start_thread;
};

// What `recorder_state` reports of a held voice note.
struct NoteState {
    bool recording = false;
    int64_t elapsed_ms = 0;
};

class Dictation {
  public:
    Dictation(std::shared_ptr<platform::VoiceRecorder> recorder, DictationSeams seams);

    StartOutcome start_recording(RecordingMode mode);
    // The folder of the matching recording, which the caller now owns; the recorder is stopped.
    std::optional<std::filesystem::path> take_recording(bool check_serial, uint64_t serial,
                                                        uint8_t mode);
    // Stops the recorder for that recording and keeps the recording.
    void stop_recording(uint64_t serial);
    // The held voice note's serial, none for a dictation or nothing held.
    std::optional<uint64_t> held_voice_note();
    // A copy of the held recording, none when nothing is held.
    std::optional<Recording> held_recording();
    // Any held recording taken and its folder removed.
    void discard_recording();

    // 0 when nothing is recording; the recorder's value otherwise (possibly not finite).
    float level();
    std::optional<NoteState> note_state();

    // From quit on the recorder is released (its worker ends once no call holds it) and every
    // start fails.
    void shut_down();

    // The voice-note shortcut's press instant and its release during a start.
    base::PoisonableMutex<std::optional<Instant>> pressed_at;
    std::atomic<bool> release_pending{false};

    // Mutex A as tests see it, to poison it.
    base::PoisonableMutex<std::optional<Recording>>& recording_for_tests() { return recording_; }
    base::PoisonableMutex<uint64_t>& serial_for_tests() { return serial_counter_; }

  private:
    std::shared_ptr<platform::VoiceRecorder> recorder();
    void monitor(uint64_t serial, RecordingMode mode, std::stop_token stop);

    DictationSeams seams_;
    std::mutex recorder_mutex_;
    std::shared_ptr<platform::VoiceRecorder> recorder_;            // under recorder_mutex_
    base::PoisonableMutex<std::optional<Recording>> recording_;    // mutex A
    base::PoisonableMutex<uint64_t> serial_counter_{uint64_t{0}};  // mutex B
};

// Removes a folder with everything in it, ignoring errors.
void remove_folder(const std::filesystem::path& folder);

}  // namespace fennu::desktop::voice
