#pragma once
// The indexer's pure rules: a picture's size from its header, which frames of a video carry new
// text, and how transcript segments are grouped into passages with time marks.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "fennu/core/extractor.hpp"

namespace fennu::core {

// Pictures larger than this (width times height) are not sent to text recognition.
inline constexpr uint64_t kMaxImagePixels = 64'000'000;

// (width, height) read from the header of a PNG, JPEG, BMP, GIF, WebP or HEIF picture; nothing
// for other formats and headers too short for their own format.
std::optional<std::pair<uint32_t, uint32_t>> image_dimensions(std::span<const uint8_t> bytes);

// The distinct words of a text, lower-cased: maximal runs of letters and digits, in first-seen
// order.
std::vector<std::string> frame_words(std::string_view text);

// The frames of a video whose text is new: a frame is dropped when it has no words, or when it
// shares at least 80 % of its words (intersection over union) with the last frame that had
// words. Gives the indices of the frames kept.
std::vector<std::size_t> frames_with_new_text(std::span<const std::string> texts);

struct TranscriptPassage {
    std::string text;
    std::vector<uint8_t> marks;  // per segment: u32 LE character offset, u32 LE start ms
    uint64_t start_ms = 0;
    uint64_t end_ms = 0;

    bool operator==(const TranscriptPassage&) const = default;
};

inline constexpr std::size_t kTranscriptPassageBytes = 800;
inline constexpr std::size_t kTranscriptTextMax = 2 * 1024 * 1024;

// Segments joined with single spaces into passages under 800 bytes (a longer segment stands
// alone); segments past 2 MiB of text in total are left out.
std::vector<TranscriptPassage> transcript_chunks(std::span<const SpeechSegment> segments);

}  // namespace fennu::core
