/*
 * Runs the one microphone recording from its start to its hand-over or removal. A start makes a
 * folder, starts the recorder and puts a `Recording` with a new serial in the slot; a take, a
 * discard or the monitor gets it out again. The slot says which recording is held, `live_` which
 * one the recorder is making, and the two are cleared apart: a stopped voice note is still held, a
 * discarded one may still be running. The serial ties them together, so a late stop or monitor
 * does nothing to a newer recording. The slot is not locked while the recorder is called.
 */
#include "voice/dictation.hpp"

#include <system_error>
#include <utility>

#include "voice/kept_notes.hpp"

namespace fennu::desktop::voice {

// Without a default label a compiler can warn of an outcome left out. `Failed` shares the last
// return with any value outside the enum.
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
        case StartOutcome::DiskFull:
            return "disk_full";
        case StartOutcome::NoLibrary:
            return "noLibrary";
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

// Without the seam the work runs before this returns, so callers must hold neither `control_` nor
// the slot: the work locks both itself.
void Dictation::in_background(std::move_only_function<void()> work) {
    if (seams_.in_background)
        seams_.in_background(std::move(work));
    else
        work();
}

std::optional<Recording> Dictation::take_held(std::optional<RecordingMode> only) {
    auto slot = recording_.lock();
    // One star reaches the guard, two the optional in the slot, three the recording itself.
    if (!slot || !**slot || (only && (**slot)->mode != *only)) return std::nullopt;
    // Moving out of an optional leaves it engaged, so the reset is what empties the slot.
    std::optional<Recording> held = std::move(**slot);
    (*slot)->reset();
    return held;
}

// `live_` is cleared before the recorder is asked, so a second stop of the same serial gets none
// and leaves the recorder alone. A recorder already released at quit counts as `Lost`.
std::optional<Stopped> Dictation::stop_live(uint64_t serial) {
    if (live_ != serial) return std::nullopt;
    live_.reset();
    auto mic = recorder();
    if (!mic) return Stopped::Lost;
    const auto stopped = mic->stop();
    if (stopped) return Stopped::Whole;
    return stopped.error().kind() == platform::PlatformError::Kind::DiskFull ? Stopped::NoRoom
                                                                             : Stopped::Lost;
}

// Only this object's reference is dropped: a call that copied the pointer through `recorder()`
// goes on with its copy. `control_` is not taken, since a slow start or stop may be holding it.
void Dictation::shut_down() {
    if (auto held = take_held()) remove_folder(held->folder);
    std::lock_guard lock(recorder_mutex_);
    recorder_.reset();
}

StartOutcome Dictation::start_recording(RecordingMode mode, std::optional<std::string> library) {
    auto mic = recorder();
    if (!mic) return StartOutcome::Failed;
    // Asked before `control_` is taken, so a slow answer holds up no stop or take.
    if (mic->ensure_access() != platform::Permission::Allowed) return StartOutcome::NoAccess;
    uint64_t serial = 0;
    {
        std::lock_guard control(control_);
        // A new start replaces whatever is held, of either mode. The old recorder is stopped
        // before its folder goes, and how its file came out no longer matters.
        if (auto held = take_held()) {
            (void)stop_live(held->serial);
            remove_folder(held->folder);
        }

        auto folder = seams_.make_folder();
        if (!folder) return StartOutcome::Failed;
        if (mode == RecordingMode::VoiceNote) {
            reserve_title_room(*folder);
            // Written while there is room; a note kept later writes it again when it failed.
            if (library) (void)mark_library(*folder, *library);
        }
        auto started = mic->start((*folder / kAudioFileName).string());
        live_.reset();  // a start ends whatever the recorder was making
        if (!started) {
            // The folder is not in the slot yet, so no later discard would find it.
            remove_folder(*folder);
            // With no audio server there is no microphone to use: the page says so.
            if (started.error().kind() == platform::PlatformError::Kind::NoAudioServer)
                return StartOutcome::NoAccess;
            if (started.error().kind() == platform::PlatformError::Kind::DiskFull)
                return StartOutcome::DiskFull;
            return StartOutcome::Failed;
        }

        // Counted up before use: the first recording gets 1, the next 2.
        if (auto counter = serial_counter_.lock()) serial = ++**counter;
        live_ = serial;
        if (auto slot = recording_.lock())
            **slot = Recording{.folder = *folder,
                               .started = seams_.now(),
                               .serial = serial,
                               .mode = mode,
                               .library = std::move(library)};
    }
    // Started once `control_` is free. The thread carries the serial, not the recording, so a
    // monitor that outlives its recording finds another serial and leaves the newer one alone.
    seams_.start_thread("recording-monitor", [this, serial, mode](std::stop_token stop) {
        monitor(serial, mode, stop);
    });
    return StartOutcome::Listening;
}

std::optional<TakenRecording> Dictation::take_recording(bool check_serial, uint64_t serial,
                                                        uint8_t mode) {
    // Held over both the emptying of the slot and the stop: a background stop already under way
    // ends first, and its result is then in the slot.
    std::lock_guard control(control_);
    std::optional<Recording> held;
    {
        auto slot = recording_.lock();
        if (!slot || !**slot) return std::nullopt;
        if (check_serial && (**slot)->serial != serial) return std::nullopt;
        // With mode 1 a held dictation (0) stays where it is; `kAnyMode` (2) takes either.
        if (mode != kAnyMode && mode != static_cast<uint8_t>((**slot)->mode)) return std::nullopt;
        held = std::move(**slot);
        (*slot)->reset();
    }
    // When a background stop came first, `stop_live` gives none and the result it stored counts;
    // otherwise this stop's own result does. `NoRoom` comes out as whole and no_room both true,
    // `Lost` as both false.
    Stopped stopped = held->stopped;
    if (auto now = stop_live(held->serial)) stopped = *now;
    return TakenRecording{held->folder, stopped != Stopped::Lost, stopped == Stopped::NoRoom,
                          std::move(held->library)};
}

void Dictation::stop_recording(uint64_t serial) {
    {
        auto slot = recording_.lock();
        if (!slot || !**slot) return;
        Recording& held = ***slot;
        if (held.serial != serial || held.stop_requested) return;
        // Set before the recorder has stopped, so `note_state` reports the end at once and a
        // second request is ignored.
        held.stop_requested = true;
    }
    // Held weakly, so a queued stop does not keep the object alive past its owner.
    in_background([weak = weak_from_this(), serial] {
        auto self = weak.lock();
        if (!self) return;
        std::lock_guard control(self->control_);
        const auto stopped = self->stop_live(serial);
        if (!stopped || *stopped == Stopped::Whole) return;
        auto slot = self->recording_.lock();
        // The recording may have been taken or discarded since the request, so its serial is
        // checked again. `Whole` is the default and needs no writing.
        if (slot && **slot && (**slot)->serial == serial) (**slot)->stopped = *stopped;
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
    discard(std::nullopt);
}

void Dictation::discard_voice_note() {
    discard(RecordingMode::VoiceNote);
}

void Dictation::discard(std::optional<RecordingMode> only) {
    auto held = take_held(only);
    if (!held) return;
    // The slot is empty by now, so a new start need not wait for this task to run. The folder goes
    // after the stop, when the recorder no longer writes there, and goes even if the `Dictation`
    // is already gone.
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
        // The slot's lock ends with this block, before the recorder is asked.
        auto slot = recording_.lock();
        if (!slot || !**slot) return 0;
    }
    auto mic = recorder();
    return mic ? mic->level() : 0;
}

std::optional<NoteState> Dictation::note_state() {
    NoteState state;
    {
        auto slot = recording_.lock();
        if (!slot || !**slot || (**slot)->mode != RecordingMode::VoiceNote) return std::nullopt;
        const auto elapsed = seams_.now() - (**slot)->started;
        const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count();
        // A start that lies ahead of `now` reads as 0 ms, not as a negative time.
        state = NoteState{!(**slot)->stop_requested, ms < 0 ? 0 : ms};
    }
    // A recording its disk had no room for has ended: the window finishes it as it would a
    // released shortcut's, and is told the disk is full.
    if (state.recording)
        if (auto mic = recorder(); mic && mic->out_of_room()) state.recording = false;
    return state;
}

// At its limit a voice note is only stopped: it stays held, so it can still be finished and saved.
// A dictation at its limit is taken and its folder removed. A sleep cut short does neither.
void Dictation::monitor(uint64_t serial, RecordingMode mode, std::stop_token stop) {
    if (mode == RecordingMode::VoiceNote) {
        if (seams_.sleep(stop, kVoiceNoteLimit)) stop_recording(serial);
        return;
    }
    if (!seams_.sleep(stop, kDictationLimit)) return;
    if (auto taken = take_recording(true, serial, kAnyMode)) remove_folder(taken->folder);
}

}  // namespace fennu::desktop::voice
