#pragma once
// What the background indexer picks from the library and how it stores what it made: text
// recognised in pictures and scans, transcripts, text and scenes of videos, the next batch to
// embed, the partial-word backfill and the retry of failed work. All of it runs under the
// library lock; the work itself happens between a pick and its store, without the lock.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "fennu/base/clock.hpp"
#include "fennu/base/secret.hpp"
#include "fennu/core/error.hpp"
#include "fennu/core/indexing_rules.hpp"
#include "fennu/core/settings.hpp"
#include "fennu/core/stored_file.hpp"

namespace fennu::core {

class Library;

namespace job {
inline constexpr std::string_view kRecognitionCrashed = "recognition_crashed";
inline constexpr std::string_view kRecognitionFailed = "recognition_failed";
inline constexpr std::string_view kTooManyPixels = "too_many_pixels";
inline constexpr std::string_view kUnsupported = "unsupported";
inline constexpr std::string_view kUnreadable = "unreadable";
inline constexpr std::string_view kTooLarge = "too_large";
inline constexpr std::string_view kTimeout = "timeout";
inline constexpr std::string_view kHelperFailed = "failed";
inline constexpr std::string_view kEmbeddingFailed = "embedding_failed";
}  // namespace job

// A stored result, or the code of a failed job. Every store below writes nothing and gives
// false when the memory was forgotten while the indexer worked on it.
template <typename T>
using WorkOutcome = std::variant<T, std::string_view>;

// Text recognition. A try is recorded as a running job before it starts, so a crash during it
// is seen by the next pick: the second interrupted try gives the item up.
struct OcrItem {
    std::string memory_id;
    bool scanned_pdf = false;  // a PDF document rather than a picture
    StoredFile original;
};
// The oldest picture, screenshot or PDF without a finished text-recognition job, opened, with its
// try recorded; items that cannot be opened or crashed twice get their failed job on the way.
[[nodiscard]] Result<std::optional<OcrItem>> pick_ocr_item(
    Library& library, bool heic_readable, const base::Clock& clock = base::system_clock());
// Gives back the item's running try, which then does not count towards giving it up: for a try
// that was not the item's doing (a quit, a full disk).
[[nodiscard]] Result<void> give_back_ocr_try(Library& library, std::string_view memory_id);
// Passages of kind "ocr" from the recognised text (none for empty text) and a completed job.
// Refused for a full disk, the pick's try is given back.
[[nodiscard]] Result<bool> store_ocr_outcome(Library& library, std::string_view memory_id,
                                             const WorkOutcome<base::SecretBuffer>& outcome,
                                             const base::Clock& clock = base::system_clock());

// Speech. Recordings whose original cannot be reached get a failed job on the way.
struct RecordingItem {
    std::string memory_id;
    // The open encrypted copy, or the bookmark bytes of a recording kept in place.
    std::variant<StoredFile, std::vector<uint8_t>> original;
    uint64_t byte_size = 0;               // 0 when unknown
    std::optional<uint64_t> duration_ms;  // as the import's probe found it
};
// The oldest recording without a live transcription job, other than those in `passed_over`.
[[nodiscard]] Result<std::optional<RecordingItem>> next_recording_to_transcribe(
    Library& library, const base::Clock& clock = base::system_clock(),
    std::span<const std::string> passed_over = {});
// Stores the passages and a transcribe job; afterwards, when audio deletion is on and a passage
// was stored, deletes the recording's copy.
[[nodiscard]] Result<bool> store_transcript(
    Library& library, std::string_view memory_id,
    const WorkOutcome<std::vector<TranscriptPassage>>& outcome,
    const base::Clock& clock = base::system_clock());

// Text read in a video's frames: (frame time in ms, text) of the frames kept.
using FrameTexts = std::vector<std::pair<uint64_t, std::string>>;
[[nodiscard]] Result<bool> store_video_text(Library& library, std::string_view memory_id,
                                            const WorkOutcome<FrameTexts>& outcome,
                                            const base::Clock& clock = base::system_clock());

// A video's scenes: (frame time in ms, unit vector of 256 values). A success replaces the
// video's frame vectors of the model.
using FrameVectors = std::vector<std::pair<uint64_t, std::vector<float>>>;
[[nodiscard]] Result<bool> store_video_scenes(Library& library, std::string_view memory_id,
                                              std::string_view model,
                                              const WorkOutcome<FrameVectors>& outcome,
                                              const base::Clock& clock = base::system_clock());

// Search by meaning: up to 8 passages without a vector of the model (lowest ids first, only
// when `meaning` is on), then pictures without one (oldest first, when `visual` is on).
inline constexpr std::size_t kEmbeddingBatch = 8;
struct PassageToEmbed {
    int64_t chunk_id = 0;
    std::string memory_id;
    std::string text;
    std::optional<std::string> title;
};
struct PictureToEmbed {
    std::string memory_id;
    std::string content_hash;
    std::variant<StoredFile, LibraryError> original;  // the error is the picture's result
};
struct EmbeddingBatch {
    std::vector<PassageToEmbed> passages;
    std::vector<PictureToEmbed> pictures;
};
[[nodiscard]] Result<EmbeddingBatch> next_embedding_batch(Library& library,
                                                          std::string_view model_key,
                                                          const FeatureSwitches& switches,
                                                          bool heic_readable);

// Copies the next 300 passages into the partial-word index; true while more remain.
inline constexpr int64_t kBackfillBatch = 300;
[[nodiscard]] Result<bool> backfill_partial_index(Library& library);

// Cancels failed jobs with a retryable code once their wait is over (at most five retries per
// memory and kind), so their memories are picked again. After an update of the application the
// retry history is forgotten and every retryable failure is cancelled at once. One transaction;
// gives the number cancelled.
[[nodiscard]] Result<int64_t> retry_failed_work(Library& library, std::string_view app_version,
                                                const base::Clock& clock = base::system_clock());

}  // namespace fennu::core
