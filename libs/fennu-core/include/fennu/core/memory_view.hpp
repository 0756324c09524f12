#pragma once
// Everything the viewer shows of one memory, the classification of its original, streaming a
// stored original out, and opening an original with a file name. Callers hold the library lock.

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "fennu/base/secret.hpp"
#include "fennu/core/error.hpp"
#include "fennu/core/library.hpp"
#include "fennu/core/passages.hpp"
#include "fennu/core/settings.hpp"
#include "fennu/core/stored_file.hpp"
#include "fennu/platform/document_kind.hpp"

namespace fennu::core {

inline constexpr std::size_t kViewTextChars = 1'000'000;
inline constexpr std::size_t kStreamBufferBytes = 1 << 20;

struct MediaContent {
    bool is_video = false;
    std::optional<int64_t> duration_ms;
    bool openable = false;
};

// The original still to be classified, with the MIME type stored for it.
struct OriginalContent {
    StoredFile file;
    std::optional<std::string> mime_type;
};

struct UnavailableContent {};

using DetailContent = std::variant<MediaContent, OriginalContent, UnavailableContent>;

struct TranscriptSegment {
    int64_t start_ms = 0;
    std::optional<int64_t> end_ms;
    std::string text;
};

enum class TranscriptState { NotApplicable, NoJob, Completed, Other };

struct MemoryDetail {
    MemorySummary summary;
    std::optional<int64_t> byte_size;
    std::optional<std::string> mime_type;
    std::optional<int64_t> duration_ms;
    bool openable = false;
    DetailContent content;
    std::optional<std::string> image_text;
    std::vector<TranscriptSegment> transcript;
    TranscriptState transcript_state = TranscriptState::NotApplicable;
};

struct ViewText {
    base::SecretBuffer text;  // UTF-8
    bool truncated = false;
};
struct ViewImage {
    base::SecretBuffer bytes;
    std::string mime_type;
};
struct ViewDocument {
    base::SecretBuffer bytes;
    platform::DocumentKind kind;
};
using ViewContent =
    std::variant<ViewText, ViewImage, ViewDocument, UnavailableContent, MediaContent>;

[[nodiscard]] Result<std::optional<MemoryDetail>> memory_detail(Library& library,
                                                                std::string_view memory_id);
[[nodiscard]] Result<ViewContent> check_original_type(DetailContent content);

// Receives the plaintext in pieces; a failure stops the streaming.
using ByteWriter = std::function<std::expected<void, base::IoError>(std::span<const uint8_t>)>;
[[nodiscard]] Result<void> stream_stored_file(StoredFile& file, const ByteWriter& writer);

struct NamedOriginal {
    StoredFile file;
    std::string stem;
};
// Records `event` for the memory; none when the original is gone.
[[nodiscard]] Result<std::optional<NamedOriginal>> original_copy_with_name(
    Library& library, std::string_view memory_id, AuditEvent event);

}  // namespace fennu::core
