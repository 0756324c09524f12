/*
 * Chooses a decoding by the leading bytes: a UTF-16 byte order mark selects the two-byte decoder,
 * and other input is read as UTF-8 unless it holds a zero byte. Decoded text stays in a
 * SecretBuffer, which plain_text_for_mime can then reduce from HTML to plain text.
 */
#include "ingest/text_decoding.hpp"

#include <algorithm>

#include "fennu/base/utf8.hpp"
#include "ingest/html_text.hpp"

namespace fennu::core {

using base::SecretBuffer;
namespace utf8 = base::utf8;

namespace {

// An odd last byte is ignored, and a surrogate without its partner becomes U+FFFD, so damaged
// input still gives text.
SecretBuffer decode_utf16(std::span<const uint8_t> b, bool little_endian) {
    SecretBuffer out;
    auto unit = [&](std::size_t i) -> char32_t {
        return little_endian ? (b[i] | (b[i + 1] << 8)) : ((b[i] << 8) | b[i + 1]);
    };
    const std::size_t pairs = b.size() / 2;
    for (std::size_t k = 0; k < pairs; ++k) {
        const char32_t u = unit(2 * k);
        if (u >= 0xd800 && u <= 0xdbff && k + 1 < pairs) {
            const char32_t low = unit(2 * (k + 1));
            if (low >= 0xdc00 && low <= 0xdfff) {
                // The units d83d and de00 give 0x10000 + (0x3d << 10) + 0x200 = 0x1f600. The extra
                // ++k skips the low half, which is already used.
                utf8::append(out, 0x10000 + ((u - 0xd800) << 10) + (low - 0xdc00));
                ++k;
                continue;
            }
        }
        utf8::append(out, (u >= 0xd800 && u <= 0xdfff) ? 0xfffd : u);
    }
    return out;
}

}  // namespace

std::optional<SecretBuffer> decode_text_bytes(std::span<const uint8_t> b) {
    if (b.size() >= 2 && b[0] == 0xff && b[1] == 0xfe) return decode_utf16(b.subspan(2), true);
    if (b.size() >= 2 && b[0] == 0xfe && b[1] == 0xff) return decode_utf16(b.subspan(2), false);
    if (b.size() >= 3 && b[0] == 0xef && b[1] == 0xbb && b[2] == 0xbf) b = b.subspan(3);
    // UTF-16 has to be recognised before this test, because its ASCII characters contain zero
    // bytes.
    if (std::find(b.begin(), b.end(), 0) != b.end()) return std::nullopt;
    SecretBuffer out;
    utf8::decode_lossy(std::string_view(reinterpret_cast<const char*>(b.data()), b.size()),
                       [&](std::string_view piece) { out.append(piece); });
    return out;
}

// The type must match exactly; a missing type leaves the text as it is.
SecretBuffer plain_text_for_mime(std::optional<std::string_view> mime_type, SecretBuffer text) {
    if (mime_type == "text/html") return html_to_text(text.view());
    return text;
}

std::optional<std::string> drop_if_same(std::optional<std::string> text,
                                        const std::optional<std::string>& other) {
    if (text && other && *text == *other) return std::nullopt;
    return text;
}

}  // namespace fennu::core
