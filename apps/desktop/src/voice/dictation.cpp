#include "voice/dictation.hpp"

#include <system_error>
#include <utility>

namespace fennu::desktop::voice {

std::string_view start_outcome_word(StartOutcome outcome) {
    switch (outcome) {
        case StartOutcome::Listening:
            return "listening";
        case StartOutcome::NeedsModel:
            return "needsModel";
        case StartOutcome::Unavailable:
            return "unavailable";
        case StartOutcome::NoAccess:
            return "noAccess";
        case StartOutcome::Paused:
            return "paused";
        case StartOutcome::Failed:
            break;
    }
    return "failed";
}

void remove_folder(const std::filesystem::path& folder) {
    std::error_code ignored;
    std::filesystem::remove_all(folder, ignored);
}

Dictation::Dictation(std::shared_ptr<platform::VoiceRecorder> recorder, DictationSeams seams)
    : seams_(std::move(seams)), recorder_(std::move(recorder)) {}

std::shared_ptr<platform::VoiceRecorder> Dictation::recorder() {
    std::lock_guard lock(recorder_mutex_);
    return recorder_;
}

void Dictation::shut_down() {
    discard_recording();
    std::lock_guard lock(recorder_mutex_);
    recorder_.reset();
}

StartOutcome Dictation::start_recording(RecordingMode mode) {
    auto mic = recorder();
    if (!mic) return StartOutcome::Failed;
    if (mic->ensure_access() != platform::Permission::Allowed) return StartOutcome::NoAccess;
    discard_recording();

    auto folder = seams_.make_folder();
    if (!folder) return StartOutcome::Failed;
    if (auto started = mic->start((*folder / kAudioFileName).string()); !started) {
        remove_folder(*folder);
        // With no audio server there is no microphone to use: the page says so.
        if (started.error().kind() == platform::PlatformError::Kind::NoAudioServer)
            return StartOutcome::NoAccess;
        return StartOutcome::Failed;
    }

    uint64_t serial = 0;
    if (auto counter = serial_counter_.lock()) serial = ++**counter;
    if (auto slot = recording_.lock())
        **slot = Recording{*folder, seams_.now(), serial, mode, false};

    seams_.start_thread("recording-monitor", [this, serial, mode](std::stop_token stop) {
        monitor(serial, mode, stop);
    });
    return StartOutcome::Listening;
}

std::optional<std::filesystem::path> Dictation::take_recording(bool check_serial, uint64_t serial,
                                                               uint8_t mode) {
    auto slot = recording_.lock();
    if (!slot || !**slot) return std::nullopt;
    const Recording& held = ***slot;
    if (check_serial && held.serial != serial) return std::nullopt;
    if (mode != kAnyMode && mode != static_cast<uint8_t>(held.mode)) return std::nullopt;
    std::filesystem::path folder = held.folder;
    (*slot)->reset();
    if (auto mic = recorder()) (void)mic->stop();  // fails harmlessly when already stopped
    return folder;
}

void Dictation::stop_recording(uint64_t serial) {
    auto slot = recording_.lock();
    if (!slot || !**slot) return;
    Recording& held = ***slot;
    if (held.serial != serial || held.stop_requested) return;
    if (auto mic = recorder()) (void)mic->stop();
    held.stop_requested = true;
}

std::optional<uint64_t> Dictation::held_voice_note() {
    auto slot = recording_.lock();
    if (!slot || !**slot || (**slot)->mode != RecordingMode::VoiceNote) return std::nullopt;
    return (**slot)->serial;
}

std::optional<Recording> Dictation::held_recording() {
    auto slot = recording_.lock();
    if (!slot) return std::nullopt;
    return **slot;
}

void Dictation::discard_recording() {
    if (auto folder = take_recording(false, 0, kAnyMode)) remove_folder(*folder);
}

float Dictation::level() {
    {
        auto slot = recording_.lock();
        if (!slot || !**slot) return 0;
    }
    auto mic = recorder();
    return mic ? mic->level() : 0;
}

std::optional<NoteState> Dictation::note_state() {
    auto slot = recording_.lock();
    if (!slot || !**slot || (**slot)->mode != RecordingMode::VoiceNote) return std::nullopt;
    const auto elapsed = seams_.now() - (**slot)->started;
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count();
    return NoteState{!(**slot)->stop_requested, ms < 0 ? 0 : ms};
}

void Dictation::monitor(uint64_t serial, RecordingMode mode, std::stop_token stop) {
    if (mode == RecordingMode::VoiceNote) {
        if (seams_.sleep(stop, kVoiceNoteLimit)) stop_recording(serial);
        return;
    }
    if (!seams_.sleep(stop, kDictationLimit)) return;
    if (auto folder = take_recording(true, serial, kAnyMode)) remove_folder(*folder);
}

}  // namespace fennu::desktop::voice
