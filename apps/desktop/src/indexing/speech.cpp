// Speech: one recording per pass, turned into a 16 kHz WAV by the helper and transcribed by the
// speech program, both at background priority.

#include <fcntl.h>

#include <filesystem>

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
    std::optional<core::RecordingItem> item;
    // A recording kept in place, opened through its bookmark; an error when it cannot be.
    std::optional<core::Result<std::optional<core::StoredFile>>> in_place;
    {
        auto access = app_.state->lock_library();
        if (!access || !**access) return false;
        core::Library& library = ***access;
        auto picked = core::next_recording_to_transcribe(library, clock_);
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

    // Without the program, its model or the helper the recording stays a candidate.
    const auto cli = whisper_cli();
    const auto model = extract::verified_speech_model(model_setup());
    const auto handle = helper();
    if (!cli || !model || !handle) return false;
    extract::SpeechRunner runner(*cli, *model);
    runner.background = true;

    std::optional<core::StoredFile> input;
    if (auto* stored = std::get_if<core::StoredFile>(&item->original))
        input = std::move(*stored);
    else if (in_place && *in_place && **in_place)
        input = std::move(***in_place);

    Outcome outcome = core::job::kUnreadable;
    if (input) {
        auto folder = base::make_work_folder(extract::kSpeechGroup);
        if (!folder) return false;
        FolderGuard guard{*folder};
        const auto wav = *folder / "speech.wav";
        base::UniqueFd file(::open(wav.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
        if (!file) return false;
        if (item->byte_size > extract::kMediaInputCap) {
            outcome = core::job::kTooLarge;
        } else {
            extract::FileSink sink(file.get());
            auto ran = extract::run_helper(*handle, "speech-wav", *input, sink,
                                           extract::kSpeechWavOutputCap,
                                           extract::speech_wav_timeout(item->byte_size));
            file = base::UniqueFd();
            if (!ran) {
                if (ended_by_quit(ran.error())) return false;
                outcome = speech_code(ran.error());
            } else if (auto segments = runner.transcribe(wav, *folder); !segments) {
                if (ended_by_quit(segments.error())) return false;
                outcome = speech_code(segments.error());
            } else {
                outcome = core::transcript_chunks(*segments);
            }
        }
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
