#pragma once
// What the library needs of the extraction helper: text of documents, facts of photos and
// details of media, through operation sets the application makes for each use.

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "fennu/core/byte_reader.hpp"
#include "fennu/platform/document_kind.hpp"

namespace fennu::core {

// A failed extraction, as the helper's client reports it. Declared order is part of the contract.
struct DocumentError {
    enum class Kind { Unsupported, Damaged, TooLarge, TimedOut, Failed };
    Kind kind = Kind::Failed;
    std::string detail;  // Failed only

    static DocumentError unsupported() { return {Kind::Unsupported, {}}; }
    static DocumentError damaged() { return {Kind::Damaged, {}}; }
    static DocumentError too_large() { return {Kind::TooLarge, {}}; }
    static DocumentError timed_out() { return {Kind::TimedOut, {}}; }
    static DocumentError failed(std::string text) { return {Kind::Failed, std::move(text)}; }

    std::string message() const {
        switch (kind) {
            case Kind::Unsupported:
                return "this document format is not supported here";
            case Kind::Damaged:
                return "the document is damaged or not what its name says";
            case Kind::TooLarge:
                return "the document is too large or expands too much";
            case Kind::TimedOut:
                return "extraction took too long";
            case Kind::Failed:
                break;
        }
        return "extraction failed: " + detail;
    }
    bool operator==(const DocumentError&) const = default;
};

// When and where a photo was taken: the camera's wall-clock time read as UTC, in ms, and
// latitude and longitude in degrees.
struct PhotoInfo {
    std::optional<int64_t> taken_at;
    std::optional<std::pair<double, double>> location;
    bool operator==(const PhotoInfo&) const = default;
};

// One span of a transcript, or one sound heard in a recording (its label in `text`).
struct SpeechSegment {
    uint64_t start_ms = 0;
    uint64_t end_ms = 0;
    std::string text;
    bool operator==(const SpeechSegment&) const = default;
};

// What the media probe reports; the empty value has nothing set and both flags false.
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

class DocumentExtractor {
  public:
    virtual ~DocumentExtractor() = default;
    // Text of one document of `kind`; empty text is a success.
    [[nodiscard]] virtual std::expected<std::string, DocumentError> extract_document_text(
        platform::DocumentKind kind, std::span<const uint8_t> bytes) const = 0;
    // Nothing on any failure.
    [[nodiscard]] virtual std::optional<PhotoInfo> read_photo_info(
        std::span<const uint8_t> bytes) const = 0;
};

class MediaProber {
  public:
    virtual ~MediaProber() = default;
    // `input` reads the file front to back, limited to `length` bytes.
    [[nodiscard]] virtual std::expected<MediaInfo, DocumentError> probe_media(
        ByteReader& input, uint64_t length) const = 0;
};

}  // namespace fennu::core
