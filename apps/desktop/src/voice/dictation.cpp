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

void Dictation::in_background(std::move_only_function<void()> work) {
    if (seams_.in_background)
        seams_.in_background(std::move(work));
    else
        work();
}

std::optional<Recording> Dictation::take_held() {
    auto slot = recording_.lock();
    if (!slot || !**slot) return std::nullopt;
    std::optional<Recording> held = std::move(**slot);
    (*slot)->reset();
    return held;
}

std::optional<bool> Dictation::stop_live(uint64_t serial) {
    if (live_ != serial) return std::nullopt;
    live_.reset();
    auto mic = recorder();
    return mic && mic->stop().has_value();
}

void Dictation::shut_down() {
    if (auto held = take_held()) remove_folder(held->folder);
    std::lock_guard lock(recorder_mutex_);
    recorder_.reset();
}

StartOutcome Dictation::start_recording(RecordingMode mode) {
    auto mic = recorder();
    if (!mic) return StartOutcome::Failed;
    if (mic->ensure_access() != platform::Permission::Allowed) return StartOutcome::NoAccess;
    uint64_t serial = 0;
    {
        std::lock_guard control(control_);
        if (auto held = take_held()) {
            (void)stop_live(held->serial);
            remove_folder(held->folder);
        }

        auto folder = seams_.make_folder();
        if (!folder) return StartOutcome::Failed;
        auto started = mic->start((*folder / kAudioFileName).string());
        live_.reset();  // a start ends whatever the recorder was making
        if (!started) {
            remove_folder(*folder);
            // With no audio server there is no microphone to use: the page says so.
            if (started.error().kind() == platform::PlatformError::Kind::NoAudioServer)
                return StartOutcome::NoAccess;
            return StartOutcome::Failed;
        }

        if (auto counter = serial_counter_.lock()) serial = ++**counter;
        live_ = serial;
        if (auto slot = recording_.lock())
            **slot = Recording{*folder, seams_.now(), serial, mode, false, false};
    }
    seams_.start_thread("recording-monitor", [this, serial, mode](std::stop_token stop) {
        monitor(serial, mode, stop);
    });
    return StartOutcome::Listening;
}

std::optional<TakenRecording> Dictation::take_recording(bool check_serial, uint64_t serial,
                                                        uint8_t mode) {
    std::lock_guard control(control_);
    std::optional<Recording> held;
    {
        auto slot = recording_.lock();
        if (!slot || !**slot) return std::nullopt;
        if (check_serial && (**slot)->serial != serial) return std::nullopt;
        if (mode != kAnyMode && mode != static_cast<uint8_t>((**slot)->mode)) return std::nullopt;
        held = std::move(**slot);
        (*slot)->reset();
    }
    TakenRecording taken{held->folder, !held->stop_failed};
    if (auto stopped = stop_live(held->serial)) taken.whole = *stopped;
    return taken;
}

void Dictation::stop_recording(uint64_t serial) {
    {
        auto slot = recording_.lock();
        if (!slot || !**slot) return;
        Recording& held = ***slot;
        if (held.serial != serial || held.stop_requested) return;
        held.stop_requested = true;
    }
    in_background([weak = weak_from_this(), serial] {
        auto self = weak.lock();
        if (!self) return;
        std::lock_guard control(self->control_);
        if (self->stop_live(serial) != std::optional<bool>(false)) return;
        auto slot = self->recording_.lock();
        if (slot && **slot && (**slot)->serial == serial) (**slot)->stop_failed = true;
    });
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
    auto held = take_held();
    if (!held) return;
    in_background([weak = weak_from_this(), serial = held->serial, folder = held->folder] {
        if (auto self = weak.lock()) {
            std::lock_guard control(self->control_);
            (void)self->stop_live(serial);
        }
        remove_folder(folder);
    });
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
    if (auto taken = take_recording(true, serial, kAnyMode)) remove_folder(taken->folder);
}

}  // namespace fennu::desktop::voice
