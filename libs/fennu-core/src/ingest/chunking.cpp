/*
 * Turns a memory's text into overlapping passages and writes single passages to the database.
 * chunk_text normalizes the text into one array of characters, slides a window over it, asks
 * find_cut where each window but the last ends, and encodes the trimmed windows back to UTF-8.
 * Storing is a separate step: the caller numbers the passages by position and passes them to
 * insert_chunk one at a time.
 */
#include "ingest/chunking.hpp"

#include "fennu/base/secret.hpp"
#include "fennu/base/utf8.hpp"
#include "fennu/core/library.hpp"
#include "fennu/core/space_reserve.hpp"

namespace fennu::core {

using base::SecretBuffer;
using base::wipe;
namespace utf8 = base::utf8;

namespace {

// Decodes the text with line ends made LF and White_Space trimmed at both ends. Sized once and
// trimmed in place, so no copy of the text is left behind.
std::u32string normalized_chars(std::string_view text) {
    std::u32string chars;
    // A character takes at least one byte of UTF-8, so this many slots suffice and the array never
    // has to move, which would leave plaintext in freed memory.
    chars.reserve(text.size());
    for (std::size_t pos = 0; pos < text.size();) {
        char32_t c = utf8::next(text, pos);
        if (c == U'\r') {
            // CRLF must become one LF, or a plain line end would look to find_cut like the blank
            // line it takes for a paragraph break.
            if (pos < text.size() && text[pos] == '\n') ++pos;
            c = U'\n';
        }
        chars.push_back(c);
    }
    std::size_t begin = 0;
    std::size_t end = chars.size();
    while (begin < end && utf8::is_white_space(chars[begin])) ++begin;
    while (end > begin && utf8::is_white_space(chars[end - 1])) --end;
    chars.erase(end);
    chars.erase(0, begin);
    return chars;
}

// Where the window starting at `start` ends: just after the best break in the searched range.
std::size_t find_cut(const std::u32string& chars, std::size_t start) {
    // The floor of 600 characters is larger than the overlap, so the next window starts past this
    // one's start.
    const std::size_t lo = start + kEarliestCut;
    const std::size_t hi = start + kLongestPassage;  // exclusive
    for (std::size_t p = hi - 1; p > lo; --p) {
        if (chars[p] == U'\n' && chars[p - 1] == U'\n') return p + 1;
    }
    for (std::size_t p = hi; p-- > lo;) {
        if (chars[p] == U'\n') return p + 1;
    }
    for (std::size_t p = hi; p-- > lo;) {
        if (utf8::is_white_space(chars[p])) return p + 1;
    }
    return hi;
}

}  // namespace

std::vector<SecretBuffer> chunk_text(std::string_view text) {
    std::vector<SecretBuffer> passages;
    std::u32string chars = normalized_chars(text);
    struct WipeChars {
        std::u32string& chars;
        // Clears the whole capacity, since trimming leaves old characters beyond the final length.
        ~WipeChars() { wipe(chars.data(), chars.capacity() * sizeof(char32_t)); }
    } wipe_chars{chars};
    const std::size_t n = chars.size();
    if (n == 0) return passages;

    std::size_t start = 0;
    while (passages.size() < kMostPassages) {
        const std::size_t cut = start + kLongestPassage < n ? find_cut(chars, start) : n;
        std::size_t begin = start;
        std::size_t end = cut;
        while (begin < end && utf8::is_white_space(chars[begin])) ++begin;
        while (end > begin && utf8::is_white_space(chars[end - 1])) --end;
        if (begin < end) {
            SecretBuffer passage;
            for (std::size_t i = begin; i < end; ++i) utf8::append(passage, chars[i]);
            passages.push_back(std::move(passage));
        }
        if (cut == n) break;
        // Without any break, 3000 characters give the windows 0 to 1200, 1050 to 2250 and 2100 to
        // 3000.
        start = cut - kPassageOverlap > start ? cut - kPassageOverlap : cut;
    }
    return passages;
}

Result<void> insert_chunk(Library& library, std::string_view memory_id, std::string_view kind,
                          int64_t ordinal, std::string_view text) {
    if (auto r = room_for_new_content(library); !r) return fail(r.error());
    auto stmt = library.conn().prepare_cached(
        "INSERT INTO chunks (memory_id, kind, ordinal, text) VALUES (?1, ?2, ?3, ?4)");
    if (!stmt) return fail(stmt.error());
    stmt->bind(1, memory_id).bind(2, kind).bind(3, ordinal).bind(4, text);
    if (auto r = stmt->run(); !r) return fail(r.error());
    return {};
}

}  // namespace fennu::core
