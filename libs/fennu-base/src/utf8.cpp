/*
 * Converts between UTF-8 bytes and code points, and trims, counts, repairs and classifies text.
 * trim and count_chars walk the text through next, which moves the position forward by at least
 * one byte per call, so their loops end on malformed input too. decode_lossy has its own scanner
 * and groups bad bytes differently: a sequence cut short becomes one U+FFFD there, while next
 * gives one for each of its bytes.
 */
#include "fennu/base/utf8.hpp"

#include <unicode/uchar.h>

namespace fennu::base::utf8 {

// Needs pos < text.size(), since the first byte is read unchecked. Malformed input moves pos by
// one byte only, so the following call starts at the byte after the bad lead.
char32_t next(std::string_view text, std::size_t& pos) {
    auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    const unsigned char b0 = byte(pos);
    std::size_t len = 0;
    char32_t c = 0;
    if (b0 < 0x80) {
        ++pos;
        return b0;
    } else if (b0 >= 0xc2 && b0 <= 0xdf) {
        len = 2;
        c = b0 & 0x1f;
    } else if (b0 >= 0xe0 && b0 <= 0xef) {
        len = 3;
        c = b0 & 0x0f;
    } else if (b0 >= 0xf0 && b0 <= 0xf4) {
        len = 4;
        c = b0 & 0x07;
    } else {
        ++pos;
        return 0xfffd;
    }
    if (pos + len > text.size()) {
        ++pos;
        return 0xfffd;
    }
    for (std::size_t i = 1; i < len; ++i) {
        unsigned char b = byte(pos + i);
        if ((b & 0xc0) != 0x80) {
            ++pos;
            return 0xfffd;
        }
        c = (c << 6) | (b & 0x3f);
    }
    // Two-byte forms need no check: leads start at c2, so c is at least 0x80. e0 80 80 gives 0 and
    // is refused as overlong; ed a0 80 gives the surrogate d800.
    const bool overlong = (len == 3 && c < 0x800) || (len == 4 && c < 0x10000);
    if (overlong || c > 0x10ffff || (c >= 0xd800 && c <= 0xdfff)) {
        ++pos;
        return 0xfffd;
    }
    pos += len;
    return c;
}

// out needs room for four bytes, and no terminator is written. U+20AC gives e2 82 ac.
std::size_t encode(char32_t c, char* out) {
    if (c < 0x80) {
        out[0] = static_cast<char>(c);
        return 1;
    }
    if (c < 0x800) {
        out[0] = static_cast<char>(0xc0 | (c >> 6));
        out[1] = static_cast<char>(0x80 | (c & 0x3f));
        return 2;
    }
    if (c < 0x10000) {
        out[0] = static_cast<char>(0xe0 | (c >> 12));
        out[1] = static_cast<char>(0x80 | ((c >> 6) & 0x3f));
        out[2] = static_cast<char>(0x80 | (c & 0x3f));
        return 3;
    }
    out[0] = static_cast<char>(0xf0 | (c >> 18));
    out[1] = static_cast<char>(0x80 | ((c >> 12) & 0x3f));
    out[2] = static_cast<char>(0x80 | ((c >> 6) & 0x3f));
    out[3] = static_cast<char>(0x80 | (c & 0x3f));
    return 4;
}

void append(std::string& out, char32_t c) {
    char bytes[4];
    out.append(bytes, encode(c, bytes));
}

bool is_white_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0d) || c == 0x20 || c == 0x85 || c == 0xa0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200a) || c == 0x2028 || c == 0x2029 || c == 0x202f ||
           c == 0x205f || c == 0x3000;
}

std::string_view trim(std::string_view text) {
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t p = start;
        if (!is_white_space(next(text, p))) break;
        start = p;
    }
    // end moves only past characters that are not white space, so inner spaces stay: " a b " gives
    // start 1 and end 4. Text of spaces alone leaves end at start, an empty view.
    std::size_t end = start;
    std::size_t pos = start;
    while (pos < text.size()) {
        char32_t c = next(text, pos);
        if (!is_white_space(c)) end = pos;
    }
    return text.substr(start, end - start);
}

std::size_t count_chars(std::string_view text) {
    std::size_t n = 0;
    for (std::size_t pos = 0; pos < text.size(); ++n) next(text, pos);
    return n;
}

// Valid stretches are passed as views into text, so they last no longer than its bytes. Empty text
// makes no call.
void decode_lossy(std::string_view text, const std::function<void(std::string_view)>& piece) {
    static constexpr std::string_view kReplacement = "\xef\xbf\xbd";
    auto b = [&](std::size_t i) { return static_cast<uint8_t>(text[i]); };
    std::size_t run = 0;  // where the valid bytes not yet handed over begin
    auto replace = [&](std::size_t from, std::size_t to) {
        if (from > run) piece(text.substr(run, from - run));
        piece(kReplacement);
        run = to;
    };
    std::size_t i = 0;
    while (i < text.size()) {
        const uint8_t c = b(i);
        if (c < 0x80) {
            ++i;
            continue;
        }
        std::size_t need = 0;
        // These bounds narrow the second byte only: after e0 and f0 they shut out overlong forms,
        // after ed surrogates, after f4 values above 0x10ffff.
        uint8_t lo = 0x80, hi = 0xbf;
        if (c >= 0xc2 && c <= 0xdf) {
            need = 1;
        } else if (c >= 0xe0 && c <= 0xef) {
            need = 2;
            if (c == 0xe0) lo = 0xa0;
            if (c == 0xed) hi = 0x9f;
        } else if (c >= 0xf0 && c <= 0xf4) {
            need = 3;
            if (c == 0xf0) lo = 0x90;
            if (c == 0xf4) hi = 0x8f;
        } else {
            replace(i, i + 1);
            ++i;
            continue;
        }
        std::size_t j = 1;
        for (; j <= need && i + j < text.size(); ++j) {
            const uint8_t next = b(i + j);
            if (next < lo || next > hi) break;
            lo = 0x80;
            hi = 0xbf;
        }
        // j counts the lead and the accepted bytes. In e2 82 41 the loop stops at j = 2, so two
        // bytes become one replacement and 41 is read afresh.
        if (j != need + 1) replace(i, i + j);
        i += j;
    }
    if (text.size() > run) piece(text.substr(run));
}

std::string decode_lossy(std::string_view text) {
    std::string out;
    // Only a first guess: one bad byte grows to three.
    out.reserve(text.size());
    decode_lossy(text, [&](std::string_view piece) { out.append(piece); });
    return out;
}

bool is_letter_or_digit(char32_t c) {
    if (c < 0x80) {
        return (c >= U'a' && c <= U'z') || (c >= U'A' && c <= U'Z') || (c >= U'0' && c <= U'9');
    }
    const auto cp = static_cast<UChar32>(c);
    if (u_hasBinaryProperty(cp, UCHAR_ALPHABETIC)) return true;
    const int8_t type = u_charType(cp);
    return type == U_DECIMAL_DIGIT_NUMBER || type == U_LETTER_NUMBER || type == U_OTHER_NUMBER;
}

}  // namespace fennu::base::utf8
