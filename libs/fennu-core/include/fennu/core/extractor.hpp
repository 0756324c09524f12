#pragma once
// What import asks of the extraction helper: document text, photo facts and media probing. The
// application builds these operation sets from its helper handle; tests use stand-ins.

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "fennu/core/byte_reader.hpp"
#include "fennu/core/places.hpp"
#include "fennu/platform/document_kind.hpp"

namespace fennu::core {

// Why a document's text (or a media file's details) could not be read.
struct DocumentError {
    // DiskFull: a work copy had no room on its disk; the file is not to blame, and the work may
    // be done once there is room.
    enum class Kind { Unsupported, Damaged, TooLarge, TimedOut, Failed, DiskFull };
    Kind kind = Kind::Failed;
    std::string detail;  // Failed only

    static DocumentError unsupported() { return {Kind::Unsupported, {}}; }
    static DocumentError damaged() { return {Kind::Damaged, {}}; }
    static DocumentError too_large() { return {Kind::TooLarge, {}}; }
    static DocumentError timed_out() { return {Kind::TimedOut, {}}; }
    static DocumentError failed(std::string detail) { return {Kind::Failed, std::move(detail)}; }
    static DocumentError disk_full() { return {Kind::DiskFull, {}}; }

    // The display text ("extraction failed: {detail}" for Failed).
    std::string message() const;
    bool operator==(const DocumentError&) const = default;
};

// Both operations may be called from several threads at once.
class DocumentExtractor {
  public:
    virtual ~DocumentExtractor() = default;
    // The document's text; an empty text is a success.
    [[nodiscard]] virtual std::expected<std::string, DocumentError> extract_document_text(
        platform::DocumentKind kind, std::span<const uint8_t> bytes) const = 0;
    // A picture's time taken and location; nothing on any failure.
    virtual std::optional<PhotoInfo> read_photo_info(std::span<const uint8_t> bytes) const = 0;
};

// A span of a recording; for a sound, `text` is its label.
struct SpeechSegment {
    uint64_t start_ms = 0;
    uint64_t end_ms = 0;
    std::string text;

    bool operator==(const SpeechSegment&) const = default;
};

// What a media probe reports. The empty value has nothing set and both flags false.
struct MediaInfo {
    std::optional<uint64_t> duration_ms;
    std::optional<std::string> title;
    std::optional<std::string> artist;
    std::optional<std::string> album;
    bool has_video = false;
    bool has_audio = false;
    std::vector<SpeechSegment> sounds;

    bool operator==(const MediaInfo&) const = default;
};

class MediaProber {
  public:
    virtual ~MediaProber() = default;
    // Streams the file (the reader is limited to `size` bytes) through the helper's media mode.
    [[nodiscard]] virtual std::expected<MediaInfo, DocumentError> probe_media(
        ByteReader& reader, uint64_t size) const = 0;
};

}  // namespace fennu::core
