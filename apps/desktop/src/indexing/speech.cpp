// Speech: one recording per pass, turned into a 16 kHz WAV by the helper and transcribed by the
// speech program, both at background priority.

#include <fcntl.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>

#include "fennu/base/disk_room.hpp"
#include "fennu/base/unique_fd.hpp"
#include "fennu/base/work_folders.hpp"
#include "fennu/core/indexing_work.hpp"
#include "fennu/core/jobs.hpp"
#include "fennu/extract/jobs.hpp"
#include "fennu/extract/speech.hpp"
#include "fennu/extract/speech_model.hpp"
#include "indexing/steps.hpp"
#include "toolkit.hpp"

namespace fennu::desktop::indexing {

namespace {

using Passages = std::vector<core::TranscriptPassage>;
constexpr uint64_t kWavBytesPerMs = 32;  // 16 kHz, mono, 16 bits
using Outcome = core::WorkOutcome<Passages>;

std::string_view speech_code(const extract::HelperError& error) {
    using Kind = extract::HelperError::Kind;
    switch (error.kind) {
        case Kind::Unsupported:
            return core::job::kUnsupported;
        case Kind::Damaged:
            return core::job::kUnreadable;
        case Kind::TooLarge:
            return core::job::kTooLarge;
        case Kind::TimedOut:
            return core::job::kTimeout;
        case Kind::Failed:
        case Kind::DiskFull:  // never booked: the recording waits for room
            break;
    }
    return core::job::kHelperFailed;
}

// Removes the work folder on every path.
struct FolderGuard {
    std::filesystem::path path;
    ~FolderGuard() {
        std::error_code ignored;
        std::filesystem::remove_all(path, ignored);
    }
};

}  // namespace

bool LibrarySteps::transcribe() {
    // The oldest recording whose work fits: one the disk cannot hold waits, and the next is
    // taken.
    std::vector<std::string> passed_over = waiting_for_room(core::job::kTranscribe, kSpeechTarget);
    std::optional<core::RecordingItem> item;
    std::optional<core::StoredFile> input;
    uint64_t need = 0;
    std::optional<std::filesystem::path> work_base;
    std::optional<uint64_t> free_before;
    while (true) {
        // A recording kept in place, opened through its bookmark; an error when it cannot be.
        std::optional<core::Result<std::optional<core::StoredFile>>> in_place;
        {
            auto access = app_.state->lock_library();
            if (!access || !**access) return false;
            core::Library& library = ***access;
            auto picked = core::next_recording_to_transcribe(library, clock_, passed_over);
            if (!picked) {
                log::error(kSpeechTarget, "could not pick a recording to transcribe",
                           {{"error", picked.error().message()}});
                return false;
            }
            if (!*picked) return false;
            item = std::move(**picked);
            if (std::holds_alternative<std::vector<uint8_t>>(item->original))
                in_place = core::open_memory_original(library, item->memory_id);
        }
        input.reset();
        if (auto* stored = std::get_if<core::StoredFile>(&item->original))
            input = std::move(*stored);
        else if (in_place && *in_place && **in_place)
            input = std::move(***in_place);

        // What the job's work copies take on their disk at most: the helper's copy of the
        // recording, its speech audio and this side's, then the transcript.
        const uint64_t audio =
            item->duration_ms
                ? std::min(extract::kSpeechWavOutputCap, *item->duration_ms * kWavBytesPerMs + 44)
                : 0;
        need = item->byte_size + 2 * audio + extract::kTranscriptCap;
        work_base = base::work_folders_base();
        free_before = work_base ? base::free_room(*work_base) : std::nullopt;
        if (input && item->byte_size <= extract::kMediaInputCap && work_base &&
            !base::room_for(*work_base, need)) {
            wait_for_room(core::job::kTranscribe, item->memory_id, kSpeechTarget, need,
                          free_before);
            passed_over.push_back(item->memory_id);
            continue;
        }
        break;
    }

    // Without the program, its model or the helper the recording stays a candidate.
    const auto cli = whisper_cli();
    const auto model = extract::verified_speech_model(model_setup());
    const auto handle = helper();
    if (!cli || !model || !handle) return false;
    extract::SpeechRunner runner(*cli, *model);
    runner.background = true;

    Outcome outcome = core::job::kUnreadable;
    bool no_room = false;
    const auto failed = [&](const extract::HelperError& error) {
        if (error.kind == extract::HelperError::Kind::DiskFull)
            no_room = true;
        else
            outcome = speech_code(error);
    };
    if (input && item->byte_size > extract::kMediaInputCap) {
        outcome = core::job::kTooLarge;
    } else if (input) {
        auto folder = base::make_work_folder(extract::kSpeechGroup);
        if (!folder && !base::is_no_room(folder.error())) return false;
        no_room = !folder;
        std::optional<FolderGuard> guard;
        if (folder) guard.emplace(*folder);
        const auto wav = folder ? *folder / "speech.wav" : std::filesystem::path();
        base::UniqueFd file;
        if (folder) {
            file =
                base::UniqueFd(::open(wav.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
            if (!file && !base::is_no_room_errno(errno)) return false;
            no_room = !file;
        }
        if (file) {
            extract::FileSink sink(file.get());
            auto ran = extract::run_helper(
                *handle, "speech-wav", *input, sink, extract::kSpeechWavOutputCap,
                extract::speech_wav_timeout(item->byte_size), item->byte_size);
            file = base::UniqueFd();
            if (!ran) {
                if (ended_by_quit(ran.error())) return false;
                failed(ran.error());
            } else if (auto segments = runner.transcribe(wav, *folder); !segments) {
                if (ended_by_quit(segments.error())) return false;
                failed(segments.error());
            } else {
                outcome = core::transcript_chunks(*segments);
            }
        }
    }
    // Refused for want of room: no try is booked, and the recording waits for room.
    if (no_room) {
        wait_for_room(core::job::kTranscribe, item->memory_id, kSpeechTarget, need, free_before);
        return false;
    }

    auto access = app_.state->lock_library();
    if (!access || !**access) return true;
    if (auto r = core::store_transcript(***access, item->memory_id, outcome, clock_); !r) {
        log::error(kSpeechTarget, "could not store a transcript", {{"error", r.error().message()}});
        // The same recording comes up next: no work done lets the idle sleep apply first.
        return false;
    }
    return true;
}

}  // namespace fennu::desktop::indexing
