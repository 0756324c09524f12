#pragma once
// Privacy mode's one switch and the voice-note key's hold-to-talk, shared by the commands, the
// tray and the global shortcuts.

#include <chrono>
#include <functional>

#include "app/state.hpp"
#include "privacy/privacy.hpp"
#include "voice/commands.hpp"

namespace fennu::desktop::integration {

// What turning privacy mode on or off reaches beyond the flag and the library.
struct PrivacyModeSeams {
    std::function<void()> discard_frame = [] {};
    std::function<void()> hide_capture_picker = [] {};
    std::function<void()> hide_toast = [] {};
    std::function<void()> discard_recording = [] {};
    std::function<void()> hide_recorder = [] {};
    std::function<void()> rescan_watcher = [] {};
    std::function<void()> refresh_tray = [] {};
};

// Stores the setting every time, audits only a change; on drops any capture or recording in
// progress, and leaving the mode wakes the folder watcher.
void apply_privacy_mode(app::AppState& state, privacy::Privacy& privacy, bool on,
                        const PrivacyModeSeams& seams);

// A held key of at least this long stops the note on release; a shorter tap keeps it going.
inline constexpr std::chrono::milliseconds kHoldThreshold{500};

struct HoldSeams {
    std::function<voice::Instant()> now = [] { return std::chrono::steady_clock::now(); };
    std::function<bool()> privacy_paused = [] { return false; };
    // The paused toast on the screen under the pointer.
    std::function<void()> show_paused_toast = [] {};
    // `begin_voice_note` on a thread of its own.
    std::function<void()> start_note = [] {};
};

void voice_note_pressed(voice::Voice& voice, const HoldSeams& seams);
void voice_note_released(voice::Voice& voice, const HoldSeams& seams);

}  // namespace fennu::desktop::integration
