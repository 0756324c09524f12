#pragma once
// The page's microphone commands over the one recording of `Dictation`: dictated searches turned
// into text at once, voice notes stored as recordings, the floating recorder window of a
// shortcut-started note, and the setting that drops audio once it is transcribed.

#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "app/context.hpp"
#include "bridge/registry.hpp"
#include "fennu/core/extractor.hpp"
#include "fennu/models/model_files.hpp"
#include "voice/dictation.hpp"
#include "voice/kept_notes.hpp"

namespace fennu::desktop::voice {

inline constexpr std::size_t kDictatedTextChars = 500;
inline constexpr std::size_t kNoteTitleChars = 300;
// A 44-byte header and less than half a second of 16 kHz mono 16-bit audio.
inline constexpr uint64_t kShortestNoteBytes = 16'044;
// How often the notes kept for want of room are tried again.
inline constexpr std::chrono::seconds kKeptNotesEvery{30};

struct VoiceSeams {
    // Privacy mode's paused flag: while on, voice notes are refused.
    std::function<bool()> privacy_paused = [] { return false; };
    // Whether the library has room for a new note: while not, voice notes are refused.
    std::function<bool()> room_for_notes = [] { return true; };
    std::function<models::ModelSetup()> model_setup;
    std::function<std::optional<std::filesystem::path>()> whisper_cli;
    std::function<std::unique_ptr<core::MediaProber>()> media_prober;
    // Main-thread window work, posted: the recorder window put up anew, or taken down.
    std::function<void()> show_recorder = [] {};
    std::function<void()> hide_recorder = [] {};
    // A notice for the main window ("voice.noAccess", "note.failed").
    std::function<void(std::string_view)> show_notice = [](std::string_view) {};
    // Tells the main window that a note was stored (from the recorder window, or kept and saved
    // later).
    std::function<void()> library_changed = [] {};
    // Tells the main window that kept notes were saved: its word that they wait is read again.
    std::function<void()> kept_notes_saved = [] {};
    // When a kept note's next try is due.
    std::function<std::chrono::steady_clock::time_point()> now = [] {
        return std::chrono::steady_clock::now();
    };
};

struct Voice {
    std::shared_ptr<Dictation> dictation;
    VoiceSeams seams;
    std::shared_ptr<KeptNotes> kept = std::make_shared<KeptNotes>();
};

// The spoken text as a search: segments joined by spaces, trimmed, trailing sentence marks
// removed, cut to 500 characters.
std::string dictated_text(const std::vector<core::SpeechSegment>& segments);
// Trimmed, without control characters, cut to 300 characters; none when nothing is left.
std::optional<std::string> clean_note_title(std::string_view title);

// What tells the open library from any other, for the voice notes that belong to it: the time it
// was made. Its key has no part in it.
enum class NoMark : uint8_t { NoLibrary, Unreadable };
std::expected<std::string, NoMark> library_mark(app::AppState& state);

nlohmann::ordered_json start_dictation(Voice& voice);
nlohmann::ordered_json finish_dictation(Voice& voice);
// A voice note starts only while a library is open to keep it: {"state": "noLibrary"} otherwise,
// before anything is recorded.
nlohmann::ordered_json start_voice_note(Voice& voice, app::AppState& state);
// A note the library has no room for is kept where it was recorded and told as
// {"state": "disk_full", "kept": true}; one the library closed under (while it was recorded or
// saved) is kept as well, told as {"state": "kept"}; one whose save failed for a passing reason is
// kept and tried again, told as {"state": "retry"}. A note whose title or library could not be
// written beside it is kept only until quit, and told so by "untilQuit": true.
nlohmann::ordered_json finish_voice_note(Voice& voice, app::AppState& state,
                                         const std::string& title);
// Stores the kept notes whose next try has come while a library is open with room for them, in
// the order they were kept, each only into its own library; gives how many were stored. A note of
// another library waits, untouched and unread. A note that turns out to be no note (too short, no
// sound) goes; one whose save failed for a passing reason (the helper timed out or failed, a read
// or database error) stays and is tried again after a pause that grows with each failure, for a
// day, then waits for the next start.
std::size_t store_kept_notes(Voice& voice, app::AppState& state);
// Holds the notes an earlier run kept.
void adopt_kept_notes(Voice& voice);
// The notes that wait, for the main window: [{"id", "title" (or null), "waiting"}], "waiting"
// one of "noLibrary" (no library is open), "otherLibrary", "stopped" (a day of failed saves),
// "retry", "later" (room, or the next look).
nlohmann::ordered_json kept_voice_notes(Voice& voice, app::AppState& state);
// The user's discard of a waiting note, once `confirmed` says yes: {"state": "discarded"},
// "cancelled", "notFound" or "saving" (being saved right now).
nlohmann::ordered_json discard_kept_voice_note(Voice& voice, std::string_view id,
                                               const std::function<bool()>& confirmed);
nlohmann::ordered_json dictation_level(Voice& voice);
nlohmann::ordered_json recorder_state(Voice& voice);
void cancel_dictation(Voice& voice);
void close_recorder(Voice& voice);
// The recorder window closed by other means than its page (the window manager's close): the
// note it shows is cancelled, its microphone closed and nothing kept, and the window goes.
void recorder_window_closed(Voice& voice);
nlohmann::ordered_json delete_audio_setting(app::AppState& state);
bool set_delete_audio(app::AppState& state, bool on);

// The voice-note start of the shortcut and the tray, on a thread of its own. Without a library
// open, the notice "note.noLibrary" says why nothing records.
void begin_voice_note(Voice& voice, app::AppState& state);
// Stops a held voice note (the shortcut was let go).
void release_voice_note(Voice& voice);

// `app` and its voice must outlive the registry's bodies.
void register_voice_commands(bridge::CommandRegistry& registry, app::AppContext& app);

}  // namespace fennu::desktop::voice
