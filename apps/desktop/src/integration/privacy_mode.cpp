/*
 * Switches privacy mode and times the voice-note key. A switch changes the flag in memory first,
 * then the library, and last calls the seams, by which time the library's lock is released. The
 * key's two handlers share the voice state: a press leaves its time there, and the release takes
 * it out to tell a hold from a tap.
 */
#include "integration/privacy_mode.hpp"

#include "fennu/core/settings.hpp"
#include "toolkit.hpp"

namespace fennu::desktop::integration {

namespace {
constexpr std::string_view kLogTarget = "fennu_desktop_lib::privacy";
}

void apply_privacy_mode(app::AppState& state, privacy::Privacy& privacy, bool on,
                        const PrivacyModeSeams& seams) {
    // The flag changes before the save, so a failed save is logged but does not undo the switch.
    const bool was = privacy.swap(on);
    {
        bool saved = false;
        auto access = state.lock_library();
        if (access && **access)
            saved =
                core::set_setting(***access, privacy::kPrivacySetting, on ? "1" : "").has_value();
        if (!saved) log::error(kLogTarget, "privacy mode could not be saved");
    }
    if (was != on) {
        auto access = state.lock_library();
        if (access && **access) {
            const auto event = on ? core::AuditEvent::PrivacyOn : core::AuditEvent::PrivacyOff;
            if (auto r = core::insert_audit_event(***access, event); !r)
                log::error(kLogTarget, "could not record privacy mode change",
                           {{"error", r.error().message()}});
        }
    }
    if (on) {
        seams.discard_frame();
        seams.hide_capture_picker();
        seams.hide_toast();
        seams.discard_recording();
        seams.hide_recorder();
    } else if (was) {
        seams.rescan_watcher();
    }
    seams.refresh_tray();
}

void voice_note_pressed(voice::Voice& voice, const HoldSeams& seams) {
    // A press during a recording never starts another; at most it asks a running voice note to
    // stop.
    if (auto held = voice.dictation->held_recording()) {
        if (held->mode == voice::RecordingMode::VoiceNote && !held->stop_requested)
            voice.dictation->stop_recording(held->serial);
        return;
    }
    if (seams.privacy_paused()) {
        seams.show_paused_toast();
        return;
    }
    if (auto pressed = voice.dictation->pressed_at.lock()) **pressed = seams.now();
    // Cleared before the note starts, or a release left from an earlier hold could end the new
    // one.
    voice.dictation->release_pending.store(false, std::memory_order_release);
    seams.start_note();
}

void voice_note_released(voice::Voice& voice, const HoldSeams& seams) {
    std::optional<voice::Instant> pressed;
    if (auto slot = voice.dictation->pressed_at.lock())
        pressed = std::exchange(**slot, std::nullopt);
    if (!pressed) return;
    // Released after 499 ms the note goes on; after 500 ms it is stopped.
    if (seams.now() - *pressed < kHoldThreshold) return;
    voice.dictation->release_pending.store(true, std::memory_order_release);
    voice::release_voice_note(voice);
}

}  // namespace fennu::desktop::integration
