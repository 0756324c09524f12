/*
 * Recognises image types from their leading bytes and reads a WebP's size from its first chunk
 * header, without decoding any pixels. Both functions check the length before touching a byte, so
 * short or empty input gives nullopt.
 */
#include "fennu/core/image_sniff.hpp"

#include <cstring>

namespace fennu::core {

std::optional<std::string_view> sniff_image_mime(std::span<const uint8_t> b) {
    auto starts = [&](std::size_t at, std::string_view s) {
        return b.size() >= at + s.size() && std::memcmp(b.data() + at, s.data(), s.size()) == 0;
    };
    if (starts(0, "\x89PNG\r\n\x1a\n")) return "image/png";
    if (starts(0, "\xff\xd8\xff")) return "image/jpeg";
    if (starts(0, "GIF87a") || starts(0, "GIF89a")) return "image/gif";
    if (starts(0, "RIFF") && starts(8, "WEBP")) return "image/webp";
    if (starts(0, "BM")) return "image/bmp";
    // The marker alone doesn't settle the type, since other media share this container; the brand
    // at byte 8 decides.
    if (starts(4, "ftyp")) {
        for (std::string_view brand : {"heic", "heix", "heim", "heis", "mif1", "msf1"})
            if (starts(8, brand)) return "image/heic";
    }
    return std::nullopt;
}

// Looks only from byte 12 on, so the caller must already know the bytes are WebP.
std::optional<std::pair<uint32_t, uint32_t>> webp_dimensions(std::span<const uint8_t> b) {
    if (b.size() < 16 || std::memcmp(b.data() + 12, "VP8", 3) != 0) return std::nullopt;
    auto u16 = [&](std::size_t at) { return uint32_t{b[at]} | uint32_t{b[at + 1]} << 8; };
    auto u24 = [&](std::size_t at) { return u16(at) | uint32_t{b[at + 2]} << 16; };
    switch (b[15]) {
        case ' ':
            if (b.size() < 30) return std::nullopt;
            // The top two bits of each field are not part of the size: 0x4064 gives 100.
            return std::pair{u16(26) & 0x3fff, u16(28) & 0x3fff};
        case 'L': {
            if (b.size() < 25) return std::nullopt;
            // Two 14-bit fields packed back to back, each stored minus one: low bits of 99 mean a
            // width of 100.
            const uint32_t bits = u24(21) | uint32_t{b[24]} << 24;
            return std::pair{(bits & 0x3fff) + 1, ((bits >> 14) & 0x3fff) + 1};
        }
        case 'X':
            if (b.size() < 30) return std::nullopt;
            return std::pair{u24(24) + 1, u24(27) + 1};
        default:
            return std::nullopt;
    }
}

}  // namespace fennu::core
