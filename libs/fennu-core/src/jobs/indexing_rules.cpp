/*
 * Reads picture sizes from raw file headers and cuts the texts of video frames and speech into
 * pieces fit for indexing. It works only on the bytes and strings passed in and keeps no state
 * between calls. image_dimensions picks a parser by the first byte and leaves what no branch
 * claims to the RIFF and ftyp checks. frames_with_new_text compares neighbouring frames through
 * the word lists of frame_words. transcript_chunks joins segments into passages and builds a byte
 * table beside each that ties text positions to start times.
 */
#include "fennu/core/indexing_rules.hpp"

#include <algorithm>
#include <cstdlib>
#include <limits>
#include <string_view>

#include "fennu/base/unicode_case.hpp"
#include "fennu/base/utf8.hpp"
#include "fennu/core/image_sniff.hpp"
#include "fennu/core/stored_file.hpp"

namespace fennu::core {

namespace utf8 = base::utf8;

namespace {

using Size = std::optional<std::pair<uint32_t, uint32_t>>;

// Held as 64 bits so that std::min can compare it with a uint64_t before the value is narrowed.
constexpr uint64_t kU32Max = std::numeric_limits<uint32_t>::max();

uint32_t be32(std::span<const uint8_t> b, std::size_t at) {
    return (uint32_t{b[at]} << 24) | (uint32_t{b[at + 1]} << 16) | (uint32_t{b[at + 2]} << 8) |
           uint32_t{b[at + 3]};
}
uint16_t be16(std::span<const uint8_t> b, std::size_t at) {
    return static_cast<uint16_t>((b[at] << 8) | b[at + 1]);
}
uint16_t le16(std::span<const uint8_t> b, std::size_t at) {
    return static_cast<uint16_t>(b[at] | (b[at + 1] << 8));
}
// Gives the magnitude of a signed little-endian number, since a BMP may store a negative height
// for rows that run top down. The bytes FE FF FF FF mean -2 and give 2.
uint32_t abs_le32(std::span<const uint8_t> b, std::size_t at) {
    const auto bits = uint32_t{b[at]} | (uint32_t{b[at + 1]} << 8) | (uint32_t{b[at + 2]} << 16) |
                      (uint32_t{b[at + 3]} << 24);
    const auto value = static_cast<int32_t>(bits);
    // The magnitude of INT32_MIN does not fit an int32 but does fit a uint32.
    return value < 0 ? 0u - bits : bits;
}

bool starts_with(std::span<const uint8_t> b, std::size_t at, std::string_view text) {
    if (b.size() < at + text.size()) return false;
    return std::equal(text.begin(), text.end(), b.begin() + static_cast<std::ptrdiff_t>(at),
                      [](char c, uint8_t x) { return static_cast<uint8_t>(c) == x; });
}

// Walks the segments after the two-byte start marker until a frame header turns up. Data that ends
// early, a byte other than 0xFF where a marker is due, or a scan or end marker before any frame
// header gives no size.
Size jpeg_size(std::span<const uint8_t> b) {
    std::size_t at = 2;
    while (at < b.size()) {
        if (b[at] != 0xFF) return std::nullopt;
        if (at + 1 >= b.size()) return std::nullopt;
        const uint8_t marker = b[at + 1];
        // These markers stand alone with no length field, so reading one would take picture data
        // for a length.
        if (marker == 0x01 || (marker >= 0xD0 && marker <= 0xD7)) {
            at += 2;
        } else if (marker == 0xFF) {
            // A marker may be preceded by extra 0xFF fill bytes; one step lets the second 0xFF
            // count as the start of the marker.
            at += 1;
        } else if (marker == 0xD9 || marker == 0xDA) {
            return std::nullopt;
        } else if (marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 &&
                   marker != 0xCC) {
            // C4, C8 and CC lie in the same range but are not frame headers, so they are skipped
            // by length like other segments. The height comes before the width in the data, hence
            // the swapped offsets.
            if (b.size() < at + 9) return std::nullopt;
            return std::pair<uint32_t, uint32_t>{be16(b, at + 7), be16(b, at + 5)};
        } else {
            if (b.size() < at + 4) return std::nullopt;
            const uint16_t length = be16(b, at + 2);
            // The length counts its own two bytes, so less than 2 is malformed. A length of 16
            // moves the position by 18, past the marker as well.
            if (length < 2) return std::nullopt;
            at += 2 + std::size_t{length};
        }
    }
    return std::nullopt;
}

// Searches the first MiB for the box name instead of walking the box tree. A file can hold several
// such boxes, for thumbnails or tiles, so the largest area wins and the first one stays on a tie.
Size heif_size(std::span<const uint8_t> b) {
    const auto window = b.first(std::min<std::size_t>(b.size(), 1'048'576));
    Size best;
    uint64_t best_area = 0;
    for (std::size_t p = 0; p + 16 <= window.size(); ++p) {
        if (!starts_with(window, p, "ispe")) continue;
        // Four bytes of name and four of version and flags come before the width.
        const uint32_t width = be32(window, p + 8);
        const uint32_t height = be32(window, p + 12);
        const uint64_t area = uint64_t{width} * height;
        if (!best || area > best_area) {
            best = {width, height};
            best_area = area;
        }
    }
    return best;
}

Size webp_then_heif(std::span<const uint8_t> b) {
    if (b.size() >= 12 && starts_with(b, 0, "RIFF") && starts_with(b, 8, "WEBP"))
        return webp_dimensions(b);
    if (b.size() >= 8 && starts_with(b, 4, "ftyp")) return heif_size(b);
    return std::nullopt;
}

}  // namespace

std::optional<std::pair<uint32_t, uint32_t>> image_dimensions(std::span<const uint8_t> b) {
    if (b.empty()) return std::nullopt;
    switch (b[0]) {
        case 0x89: {
            static constexpr uint8_t kPng[8] = {0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A};
            const bool png = b.size() >= 16 && std::equal(kPng, kPng + 8, b.begin()) &&
                             starts_with(b, 12, "IHDR");
            // 0x89 can also be the first byte of a box length, so a file without the PNG signature
            // still gets the ftyp check.
            if (!png) return b.size() >= 8 && starts_with(b, 4, "ftyp") ? heif_size(b) : Size{};
            if (b.size() < 24) return std::nullopt;
            return std::pair<uint32_t, uint32_t>{be32(b, 16), be32(b, 20)};
        }
        case 0xFF:
            if (b.size() >= 2 && b[1] == 0xD8) return jpeg_size(b);
            break;
        case 'B':
            if (starts_with(b, 0, "BM")) {
                if (b.size() < 26) return std::nullopt;
                return std::pair<uint32_t, uint32_t>{abs_le32(b, 18), abs_le32(b, 22)};
            }
            break;
        case 'G':
            if (starts_with(b, 0, "GIF8")) {
                if (b.size() < 10) return std::nullopt;
                return std::pair<uint32_t, uint32_t>{le16(b, 6), le16(b, 8)};
            }
            break;
        default:
            break;
    }
    return webp_then_heif(b);
}

std::vector<std::string> frame_words(std::string_view text) {
    std::vector<std::string> words;
    std::string word;
    auto finish = [&] {
        if (word.empty()) return;
        std::string lower = base::lower_case(word);
        if (std::find(words.begin(), words.end(), lower) == words.end())
            words.push_back(std::move(lower));
        word.clear();
    };
    std::size_t pos = 0;
    while (pos < text.size()) {
        const char32_t c = utf8::next(text, pos);
        if (utf8::is_letter_or_digit(c))
            utf8::append(word, c);
        else
            finish();
    }
    finish();
    return words;
}

// Keeps a frame when the words it shares with the previous frame that had words are under 0.8 of
// all distinct words in both. With 5 words each and 4 shared that is 4 / 6, so it is kept; 4 words
// against 5 with 4 shared is exactly 0.8, so it is dropped.
std::vector<std::size_t> frames_with_new_text(std::span<const std::string> texts) {
    std::vector<std::size_t> kept;
    std::vector<std::string> previous;
    for (std::size_t i = 0; i < texts.size(); ++i) {
        std::vector<std::string> words = frame_words(texts[i]);
        if (words.empty()) continue;
        std::size_t shared = 0;
        for (const auto& w : words)
            if (std::find(previous.begin(), previous.end(), w) != previous.end()) ++shared;
        const std::size_t joined = words.size() + previous.size() - shared;
        const double ratio = static_cast<double>(shared) / static_cast<double>(joined);
        if (ratio < 0.8) kept.push_back(i);
        // Replaced even when the frame was dropped, so the comparison is with the nearest earlier
        // frame that had words, not the last kept one.
        previous = std::move(words);
    }
    return kept;
}

// Each segment adds two little-endian 32-bit numbers to the marks: its character offset in the
// passage and its start time. Segments "ab" at 0 ms and "cd" at 1500 ms that share a passage give
// "ab cd" with the marks 0, 0, 3, 1500.
std::vector<TranscriptPassage> transcript_chunks(std::span<const SpeechSegment> segments) {
    auto put_u32 = [](std::vector<uint8_t>& out, uint64_t value) {
        const auto v = static_cast<uint32_t>(std::min(value, kU32Max));
        for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
    };
    std::vector<TranscriptPassage> passages;
    std::optional<TranscriptPassage> open;
    std::size_t total = 0;
    for (const SpeechSegment& segment : segments) {
        total += segment.text.size();
        // The limit spans all passages together. The segment that crosses it is left out with
        // everything after it.
        if (total > kTranscriptTextMax) break;
        // Segments are not split, so one that is longer than the passage limit becomes a passage
        // of its own.
        if (!open || open->text.size() + segment.text.size() >= kTranscriptPassageBytes) {
            if (open) passages.push_back(std::move(*open));
            open.emplace();
            open->text = segment.text;
            put_u32(open->marks, 0);
            open->start_ms = segment.start_ms;
        } else {
            open->text += ' ';
            put_u32(open->marks, utf8::count_chars(open->text));
            open->text += segment.text;
        }
        put_u32(open->marks, segment.start_ms);
        open->end_ms = segment.end_ms;
    }
    if (open) passages.push_back(std::move(*open));
    return passages;
}

}  // namespace fennu::core
