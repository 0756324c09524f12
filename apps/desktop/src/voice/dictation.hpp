#pragma once
// The one microphone recording that may exist at a time, shared by dictated searches and voice
// notes: its private work folder, the monitor that bounds its length, and the hold-to-talk
// helpers of the voice-note shortcut. The recorder may take long to answer (a stalled sound
// server): its starts and stops are made one at a time under a lock of their own, never under
// the recording's, so the window's polls never wait for them; what the window's thread asks
// (cancel, the shortcut, privacy mode, quit) hands the stop to a background task.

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

// Unavailable: the models are in place but the speech program is missing. DiskFull: the disk had
// no room for the recording's file. NoLibrary: no library is open to keep a voice note.
enum class StartOutcome : uint8_t {
    Listening,
    NeedsModel,
    Unavailable,
    NoAccess,
    Paused,
    Failed,
    DiskFull,
    NoLibrary
};

// How a recording's stop found its file: whole; ended where its disk ran out of room, what was
// recorded until then kept; or lost (nothing may be kept of it).
enum class Stopped : uint8_t { Whole, NoRoom, Lost };
std::string_view start_outcome_word(StartOutcome outcome);

struct Recording {
    std::filesystem::path folder;
    Instant started;
    uint64_t serial = 0;
    RecordingMode mode = RecordingMode::Dictation;
    bool stop_requested = false;
    Stopped stopped = Stopped::Whole;  // what a background stop found
    // A voice note's library, as `library_mark` gives it: the only one it may be saved into.
    std::optional<std::string> library;
};

// A recording taken out of the state; the caller now owns its folder.
struct TakenRecording {
    std::filesystem::path folder;
    // The recorder's stop reported the file whole; false when a write was lost or the recorder
    // did not answer, so nothing may be kept of it.
    bool whole = true;
    // The recording ended where its disk ran out of room; its file holds what came before.
    bool no_room = false;
    std::optional<std::string> library;
};

struct DictationSeams {
    // A new private folder for one recording.
    std::function<std::expected<std::filesystem::path, base::IoError>()> make_folder;
    std::function<Instant()> now = [] { return std::chrono::steady_clock::now(); };
    // False when stopped before the time passed.
    std::function<bool(std::stop_token, std::chrono::milliseconds)> sleep;
    // Starts a named thread that is stopped and joined at quit.
    std::function<void(std::string, std::move_only_function<void(std::stop_token)>)> start_thread;
    // Runs a stop that its caller must not wait for; empty: at once, on the caller's thread.
    std::function<void(std::move_only_function<void()>)> in_background;
};

// What `recorder_state` reports of a held voice note.
struct NoteState {
    bool recording = false;
    int64_t elapsed_ms = 0;
};

// Made only through std::make_shared: background stops hold it weakly.
class Dictation : public std::enable_shared_from_this<Dictation> {
  public:
    Dictation(std::shared_ptr<platform::VoiceRecorder> recorder, DictationSeams seams);

    // Waits for the recorder: not for the window's thread. A voice note is marked with its
    // library, beside its audio.
    StartOutcome start_recording(RecordingMode mode,
                                 std::optional<std::string> library = std::nullopt);
    // The matching recording, its recorder stopped (waited for: not for the window's thread).
    std::optional<TakenRecording> take_recording(bool check_serial, uint64_t serial, uint8_t mode);
    // Marks that recording stopping and stops the recorder in the background; the recording
    // stays held, and a later take waits for the stop.
    void stop_recording(uint64_t serial);
    // The held voice note's serial, none for a dictation or nothing held.
    std::optional<uint64_t> held_voice_note();
    // A copy of the held recording, none when nothing is held.
    std::optional<Recording> held_recording();
    // Any held recording taken at once; its stop and the removal of its folder follow in the
    // background.
    void discard_recording();
    // The same for a held voice note only: a dictation is left alone.
    void discard_voice_note();

    // 0 when nothing is recording; the recorder's value otherwise (possibly not finite).
    float level();
    std::optional<NoteState> note_state();

    // From quit on the recorder is released (its worker ends once no call holds it, closing a
    // recording it was making) and every start fails. Waits for nothing.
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
    // The held recording, taken out of the slot; none when nothing is held, when it is not of
    // the mode `only` names, or when A is poisoned.
    std::optional<Recording> take_held(std::optional<RecordingMode> only = std::nullopt);
    void discard(std::optional<RecordingMode> only);
    // Under control_: stops the recorder when it is making that recording. None when it is not
    // (stopped already, or replaced); else how its file came out.
    std::optional<Stopped> stop_live(uint64_t serial);
    void in_background(std::move_only_function<void()> work);

    DictationSeams seams_;
    std::mutex recorder_mutex_;
    std::shared_ptr<platform::VoiceRecorder> recorder_;  // under recorder_mutex_
    // Taken around every start and stop of the recorder, before mutex A and never on the
    // window's thread.
    std::mutex control_;
    std::optional<uint64_t> live_;                                 // under control_
    base::PoisonableMutex<std::optional<Recording>> recording_;    // mutex A
    base::PoisonableMutex<uint64_t> serial_counter_{uint64_t{0}};  // mutex B
};

// Removes a folder with everything in it, ignoring errors.
void remove_folder(const std::filesystem::path& folder);

}  // namespace fennu::desktop::voice
