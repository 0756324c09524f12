#pragma once
// The indexer's bookkeeping in the jobs table and the results it hands back: job outcomes, the
// next video to work on, and batches of vectors.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "fennu/base/clock.hpp"
#include "fennu/core/error.hpp"
#include "fennu/core/stored_file.hpp"

namespace fennu::core {

class Library;

// Job kinds and states as stored.
namespace job {
inline constexpr std::string_view kOcr = "ocr";
inline constexpr std::string_view kEmbed = "embed";
inline constexpr std::string_view kExtract = "extract";
inline constexpr std::string_view kTranscribe = "transcribe";

inline constexpr std::string_view kPending = "pending";
inline constexpr std::string_view kRunning = "running";
inline constexpr std::string_view kCompleted = "completed";
inline constexpr std::string_view kFailed = "failed";
inline constexpr std::string_view kCancelled = "cancelled";

// The last_error codes written here; the indexer's retry rules read them.
inline constexpr std::string_view kNoOriginal = "no_original";
inline constexpr std::string_view kAssetMissing = "asset_missing";
inline constexpr std::string_view kAssetUnreadable = "asset_unreadable";
inline constexpr std::string_view kRejected = "rejected";
inline constexpr std::string_view kInvalidOutput = "invalid_output";
inline constexpr std::string_view kHelperCrash = "helper_crash";
}  // namespace job

// One row with attempts 1 and both times now. All operations here run under the library lock.
[[nodiscard]] Result<void> insert_job(Library& library, std::string_view kind,
                                      std::string_view memory_id, std::string_view state,
                                      std::optional<std::string_view> last_error,
                                      const base::Clock& clock = base::system_clock());

// Ends the memory's running text-recognition job, or records a new one when none was running.
[[nodiscard]] Result<void> record_ocr_outcome(Library& library, std::string_view memory_id,
                                              std::string_view state,
                                              std::optional<std::string_view> last_error,
                                              const base::Clock& clock = base::system_clock());

struct VideoCandidate {
    std::string memory_id;
    // The open encrypted copy, or the bookmark bytes of a video kept in place.
    std::variant<StoredFile, std::vector<uint8_t>> original;
    uint64_t size = 0;
};

// The oldest video without a live job of `kind`, other than those in `passed_over` (their work
// waits). Videos whose original cannot be reached get a failed job of that kind and are passed
// over.
[[nodiscard]] Result<std::optional<VideoCandidate>> next_video_for_job(
    Library& library, std::string_view kind, const base::Clock& clock = base::system_clock(),
    std::span<const std::string> passed_over = {});

// Those of `ids` that are still memories of the library.
[[nodiscard]] Result<std::vector<std::string>> present_memories(Library& library,
                                                                std::span<const std::string> ids);

// What a vector belongs to: one passage, or the memory's picture.
struct TextPart {
    int64_t chunk_id = 0;
};
struct ImagePart {};
using EmbeddingPart = std::variant<TextPart, ImagePart>;

// The embedding server died while working on the memory.
struct EmbeddingCrashed {};

struct EmbeddingOutcome {
    std::string memory_id;
    EmbeddingPart part;
    std::variant<std::vector<float>, LibraryError, EmbeddingCrashed> outcome;
};

// Applies the items in order, each vector in its own transaction. Errors tied to one memory become
// failed jobs; any other error stops the batch, keeping what was applied before it.
[[nodiscard]] Result<std::size_t> apply_embedding_results(
    Library& library, std::string_view model, std::span<const EmbeddingOutcome> items,
    const base::Clock& clock = base::system_clock());

inline constexpr std::string_view kRetriesVersionKey = "indexing.retries_version";

// The wait before a retryable failed job is tried again, by the number of earlier tries of the
// same memory and kind: 1 h, 6 h, 24 h, 72 h, then 168 h.
int64_t retry_delay_ms(int64_t earlier_tries);

// Cancels the failed jobs whose code is worth retrying once their wait is over, so the indexer
// offers their memories again; other codes are final, and so is a failure after five retries.
// Gives the number of jobs cancelled. (retry_failed_work also applies the version rule.)
[[nodiscard]] Result<int64_t> retry_failed_jobs(Library& library,
                                                const base::Clock& clock = base::system_clock());

// Forgets the retry history when the application version changed since it was last applied.
[[nodiscard]] Result<void> reset_job_retries(Library& library, std::string_view app_version);

// The transcript passages joined with LF; nothing when there is no text but white space.
[[nodiscard]] Result<std::optional<std::string>> transcript_text(Library& library,
                                                                 std::string_view memory_id);

}  // namespace fennu::core
