// Videos: the text shown in their frames, and the vectors of their scenes.

#include "fennu/base/disk_room.hpp"
#include "fennu/base/work_folders.hpp"
#include "fennu/core/indexing_work.hpp"
#include "fennu/core/jobs.hpp"
#include "fennu/core/vector_index.hpp"
#include "fennu/extract/jobs.hpp"
#include "fennu/spawn/guard.hpp"
#include "indexing/steps.hpp"
#include "toolkit.hpp"

namespace fennu::desktop::indexing {

namespace {

// Compared with the raw bytes of one frame, before they are split into lines: 65,536 bytes pass,
// 65,537 do not.
constexpr std::size_t kFrameTextMax = 65'536;

// Turns a helper failure into the code stored with the job. Callers first return on a quit and on
// a full disk, so the `Failed` that arrives here is the video's own. A kind without a case of its
// own ends as `kUnreadable`.
std::string_view video_code(const extract::HelperError& error) {
    using Kind = extract::HelperError::Kind;
    switch (error.kind) {
        case Kind::Unsupported:
            return core::job::kUnsupported;
        case Kind::TooLarge:
            return core::job::kTooLarge;
        case Kind::TimedOut:
            return core::job::kTimeout;
        case Kind::Damaged:
        case Kind::Failed:
        case Kind::DiskFull:  // never booked: the video waits for room
            break;
    }
    return core::job::kUnreadable;
}

bool no_room(const extract::HelperError& error) {
    return error.kind == extract::HelperError::Kind::DiskFull;
}

// The room the work copies' disk had before a job began.
std::optional<uint64_t> work_room() {
    // None when there is no work folder or its free room cannot be read; `wait_for_room` then goes
    // by the job's size alone.
    const auto base = base::work_folders_base();
    return base ? base::free_room(*base) : std::nullopt;
}

}  // namespace

// The oldest video without a live job of the kind, other than those passed over, with its
// original open; none when there is no work or no library, or when the pick failed (logged).
std::optional<LibrarySteps::PickedVideo> LibrarySteps::pick_video(
    std::string_view kind, std::string_view target, std::string_view message,
    std::span<const std::string> passed_over) {
    // Held until the method returns, so the original is opened under the same lock as the pick.
    // The caller gets an open file and runs the helper after the lock is gone.
    auto access = app_.state->lock_library();
    if (!access || !**access) return std::nullopt;
    core::Library& library = ***access;
    auto picked = core::next_video_for_job(library, kind, clock_, passed_over);
    if (!picked) {
        log::error(target, message, {{"error", picked.error().message()}});
        return std::nullopt;
    }
    // The outer test above was for an error; this one is for a pick that worked and found no
    // video.
    if (!*picked) return std::nullopt;
    PickedVideo video{std::move((*picked)->memory_id), std::nullopt, (*picked)->size};
    // The pick may already carry the open file. If it does not, the original is tried once more
    // here, and a second failure leaves `file` empty without a log line: the callers then store
    // `kNoOriginal`.
    if (auto* stored = std::get_if<core::StoredFile>(&(*picked)->original)) {
        video.file = std::move(*stored);
    } else if (auto opened = core::open_memory_original(library, video.memory_id);
               opened && *opened) {
        video.file = std::move(**opened);
    }
    return video;
}

// Picks a video, runs the helper without the library lock, then locks again to store either texts
// or a failure code. False covers no work, a wait for room, a quit and a failed store; true means
// the pass got through the video or the library was gone by the end.
bool LibrarySteps::read_video_text() {
    // Checked before the pick, so a missing helper costs no video a failure code.
    const auto handle = helper();
    if (!handle) return false;
    // The list of waiting items is made before `pick_video` is entered, so the two library locks
    // follow each other and do not nest. The temporary list lives to the end of this statement,
    // which keeps the span over it valid during the call.
    auto video =
        pick_video(core::job::kOcr, kIndexerTarget, "could not pick a video to read text in",
                   waiting_for_room(core::job::kOcr, kIndexerTarget));
    if (!video) return false;

    // Stands unless a branch below replaces it, which happens only when the original is open.
    core::WorkOutcome<core::FrameTexts> outcome = core::job::kNoOriginal;
    // A video over the input cap is given its code without starting the helper.
    if (video->file && video->size > extract::kMediaInputCap) {
        outcome = core::job::kTooLarge;
    } else if (video->file) {
        extract::BufferSink output;
        // Must be read before the run: the helper's own work copy takes room on that disk, and a
        // later reading would set the bar for the wait too low.
        const auto free_before = work_room();
        auto ran = extract::run_helper(*handle, "ocr-frames", *video->file, output,
                                       extract::kOcrFramesOutputCap,
                                       extract::ocr_frames_timeout(video->size), video->size);
        // Output that cannot be parsed joins the same error path as a failed run, so the checks
        // below handle both.
        auto frames = ran ? extract::parse_frame_records(output.bytes().span())
                          : std::unexpected(ran.error());
        if (!frames) {
            // This return and the one for a full disk come before any code is chosen. Nothing is
            // stored, so the video can be picked again later.
            if (ended_by_quit(frames.error())) return false;
            // Refused for want of room for the helper's copy: no try, the video waits.
            if (no_room(frames.error())) {
                wait_for_room(core::job::kOcr, video->memory_id, kIndexerTarget, video->size,
                              free_before);
                return false;
            }
            outcome = video_code(frames.error());
        } else {
            std::vector<std::string> texts;
            bool too_long = false;
            for (const auto& frame : *frames) {
                // One oversized frame makes the whole video `kUnreadable`; the texts of its other
                // frames are dropped as well.
                if (frame.bytes.size() > kFrameTextMax) too_long = true;
                std::string text;
                const auto lines = extract::helper_text_lines(frame.bytes.span());
                // The newline goes between lines only: "a" and "b" give "a\nb", with none at the
                // end.
                for (std::size_t i = 0; i < lines.size(); ++i) {
                    if (i > 0) text += '\n';
                    text += lines[i];
                }
                // Pushed even when empty, so that `texts[i]` and `(*frames)[i]` stay the same
                // frame. The indexes used below rely on this.
                texts.push_back(std::move(text));
            }
            if (too_long) {
                outcome = core::job::kUnreadable;
            } else {
                core::FrameTexts kept;
                for (std::size_t i : core::frames_with_new_text(texts))
                    kept.emplace_back((*frames)[i].time_ms, std::move(texts[i]));
                outcome = std::move(kept);
            }
        }
    }

    auto access = app_.state->lock_library();
    // The library went away while the helper worked. The result is dropped with no job stored.
    if (!access || !**access) return true;
    // Failure codes are stored too: a video without a live job of this kind would otherwise be
    // picked again on the next pass.
    if (auto r = core::store_video_text(***access, video->memory_id, outcome, clock_); !r) {
        log::error(kIndexerTarget, "could not store the text read in a video",
                   {{"error", r.error().message()}});
        return false;  // as for a transcript: the idle sleep before the same video again
    }
    return true;
}

bool LibrarySteps::index_video_scenes() {
    if (!app_.search) return false;
    const auto status = app_.search->status();
    if (status.kind != inference::EmbeddingStatus::Kind::Ready || !status.runtime) return false;
    // This copy keeps the server object alive through the whole video, and the model key stored at
    // the end comes from the same server that made the vectors.
    const std::shared_ptr<inference::EmbeddingServer> runtime = status.runtime;
    const auto handle = helper();
    if (!handle) return false;
    auto video = pick_video(core::job::kExtract, kScenesTarget, "could not pick a video to index",
                            waiting_for_room(core::job::kExtract, kScenesTarget));
    if (!video) return false;

    core::WorkOutcome<core::FrameVectors> outcome = core::job::kNoOriginal;
    if (video->file) {
        const auto free_before = work_room();
        auto frames = extract::extract_video_frames(*handle, *video->file, video->size);
        if (!frames) {
            if (ended_by_quit(frames.error())) return false;
            if (no_room(frames.error())) {
                wait_for_room(core::job::kExtract, video->memory_id, kScenesTarget, video->size,
                              free_before);
                return false;
            }
            outcome = video_code(frames.error());
        } else {
            core::FrameVectors vectors;
            std::optional<std::string_view> failure;
            for (auto& frame : *frames) {
                // When this answers false the pass ends with nothing stored, and vectors already
                // made for earlier frames are lost.
                if (!wait_for_searches(app_.last_search, seams_)) return true;
                auto embedded = runtime->embed(inference::EmbedImage{
                    std::vector<uint8_t>(frame.bytes.span().begin(), frame.bytes.span().end())});
                // Two failures meet here: a request that failed, and a vector that came back but
                // could not be normalised. Only the first can count as the server being away.
                auto unit = embedded ? core::normalize_embedding(*runtime, *embedded)
                                     : std::unexpected(core::LibraryError(embedded.error()));
                if (!unit) {
                    log::warn(kScenesTarget, "a video frame could not be embedded",
                              {{"error", unit.error().message()}});
                    // A server that is down or restarting is worth another try; a refused or
                    // unusable picture is final.
                    const bool away = !embedded && embedded.error().kind ==
                                                       core::EmbeddingError::Kind::Unavailable;
                    // Quit kills the server under the request: the video is not to blame.
                    if (away && spawn::helpers_quitting()) return true;
                    failure = away ? core::job::kHelperCrash : core::job::kEmbeddingFailed;
                    break;
                }
                vectors.emplace_back(frame.time_ms, std::move(*unit));
            }
            // One failed frame fails the video: the vectors gathered before it are not stored, so
            // a video does not end up with only some of its scenes.
            if (failure)
                outcome = *failure;
            else
                outcome = std::move(vectors);
        }
    }

    auto access = app_.state->lock_library();
    if (!access || !**access) return true;
    if (auto r = core::store_video_scenes(***access, video->memory_id, runtime->model_key(),
                                          outcome, clock_);
        !r) {
        log::error(kScenesTarget, "could not store video scenes", {{"error", r.error().message()}});
        return false;
    }
    return true;
}

}  // namespace fennu::desktop::indexing
