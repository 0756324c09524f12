/*
 * Prepares the text around an answer: one clean search line, a short list of passages without
 * repeats, and the source numbers an answer cites. rewritten_search_line tries the reply, then the
 * previous question joined to the new one, and falls back to the new question alone. It relies on
 * clean_one_line, whose empty result means the text was blank or too long and sends it on to the
 * next choice. The passage and citation functions work on their arguments alone, and nothing is
 * kept between calls.
 */
#include "fennu/core/answer_cleanup.hpp"

#include <algorithm>
#include <limits>

#include "fennu/base/strcat.hpp"
#include "fennu/base/utf8.hpp"

namespace fennu::core {

using base::cat;
namespace utf8 = base::utf8;

namespace {

constexpr std::size_t kLineChars = 500;
constexpr std::size_t kFreshPassages = 6;
constexpr std::size_t kCarriedPassages = 3;

// Control characters, zero-width characters, direction marks and the byte order mark. Tab and
// newline fall in the first range too, so a caller that wants them as spaces must test for white
// space first.
bool is_dropped(char32_t c) {
    return c < 0x20 || (c >= 0x7F && c <= 0x9F) || (c >= 0x200B && c <= 0x200F) ||
           (c >= 0x202A && c <= 0x202E) || (c >= 0x2060 && c <= 0x2064) ||
           (c >= 0x2066 && c <= 0x2069) || c == 0xFEFF;
}

bool is_quote(char32_t c) {
    return c == '"' || c == '\'' || c == '`' || c == 0x201C || c == 0x201D;
}

// The last `n` characters of a text.
std::string_view last_chars(std::string_view text, std::size_t n) {
    std::size_t total = utf8::count_chars(text);
    std::size_t pos = 0;
    // Testing i + n < total avoids an unsigned wrap on short texts: with 3 characters and n = 500
    // the loop never runs and the whole text comes back.
    for (std::size_t i = 0; i + n < total; ++i) utf8::next(text, pos);
    return text.substr(pos);
}

}  // namespace

// A run of white space only sets a flag, and its single space is written when the next kept
// character arrives, so none leads or trails: "  a \t b " gives "a b", 3 characters. A result over
// 500 characters is refused, not cut.
std::optional<std::string> clean_one_line(std::string_view text) {
    std::string out;
    std::size_t chars = 0;
    bool pending_space = false;
    std::size_t pos = 0;
    while (pos < text.size()) {
        char32_t c = utf8::next(text, pos);
        if (utf8::is_white_space(c)) {
            pending_space = true;
            continue;
        }
        // The flag stays set across a dropped character, so a space on either side of it still
        // gives one space.
        if (is_dropped(c)) continue;
        if (pending_space && !out.empty()) {
            out.push_back(' ');
            ++chars;
        }
        pending_space = false;
        utf8::append(out, c);
        ++chars;
    }
    if (chars == 0 || chars > kLineChars) return std::nullopt;
    return out;
}

std::string rewritten_search_line(std::optional<std::string_view> reply,
                                  std::optional<std::string_view> previous_question,
                                  std::string_view question) {
    if (reply) {
        std::string_view line = utf8::trim(*reply);
        line = line.substr(0, line.find('\n'));
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        line = utf8::trim(line);
        std::size_t pos = 0;
        // Bullets go before quotes: - "red bike" loses its dash and space here, the opening quote
        // in the next loop and the closing one in the last.
        while (pos < line.size()) {
            std::size_t at = pos;
            char32_t c = utf8::next(line, at);
            if (!utf8::is_white_space(c) && c != '-' && c != '*') break;
            pos = at;
        }
        while (pos < line.size()) {
            std::size_t at = pos;
            if (!is_quote(utf8::next(line, at))) break;
            pos = at;
        }
        line = line.substr(pos);
        while (!line.empty()) {
            // Bytes of the form 10xxxxxx continue a UTF-8 character, so stepping back over them
            // finds where the last one starts; a closing U+201D is three bytes and must go whole.
            std::size_t start = line.size() - 1;
            while (start > 0 && (static_cast<unsigned char>(line[start]) & 0xC0) == 0x80) --start;
            std::size_t at = start;
            if (!is_quote(utf8::next(line, at))) break;
            line = line.substr(0, start);
        }
        if (!line.empty()) {
            if (auto cleaned = clean_one_line(line)) return *cleaned;
        }
    }
    if (previous_question) {
        std::string formed = cat(*previous_question, " ", question);
        if (auto cleaned = clean_one_line(formed)) return *cleaned;
        // The new question stands last, so cutting from the front gives up the older question
        // first.
        return std::string(utf8::trim(last_chars(formed, kLineChars)));
    }
    return std::string(question);
}

// Passages with the same memory_id are repeats and the first one wins, so a fresh passage keeps
// out a carried one. At most 6 + 3 = 9 come back.
std::vector<Passage> dedupe_passages(std::span<const Passage> fresh,
                                     std::span<const Passage> carried) {
    std::vector<Passage> out;
    auto taken = [&](const Passage& p) {
        return std::any_of(out.begin(), out.end(),
                           [&](const Passage& q) { return q.memory_id == p.memory_id; });
    };
    for (const Passage& p : fresh) {
        if (out.size() >= kFreshPassages) break;
        if (!taken(p)) out.push_back(p);
    }
    std::size_t carried_taken = 0;
    for (const Passage& p : carried) {
        // Only passages actually added count here; a skipped repeat leaves its place free.
        if (carried_taken >= kCarriedPassages) break;
        if (taken(p)) continue;
        out.push_back(p);
        ++carried_taken;
    }
    return out;
}

// Gives each number once, in order of first mention: with count 3, "[2] [1] [2] [7]" gives 2, 1.
// Brackets holding more than one number, such as "[1, 2]", are passed over, and an unclosed
// bracket ends the scan.
std::vector<uint32_t> cited_source_numbers(std::string_view answer, std::size_t count) {
    std::vector<uint32_t> cited;
    std::size_t pos = 0;
    while (true) {
        std::size_t open = answer.find('[', pos);
        if (open == std::string_view::npos) break;
        std::size_t close = answer.find(']', open + 1);
        if (close == std::string_view::npos) break;
        std::string_view inside = utf8::trim(answer.substr(open + 1, close - open - 1));
        pos = close;
        if (!inside.empty() && inside.front() == '+') inside.remove_prefix(1);
        if (inside.empty()) continue;
        uint64_t value = 0;
        bool ok = true;
        for (char c : inside) {
            if (c < '0' || c > '9') {
                ok = false;
                break;
            }
            uint64_t digit = static_cast<uint64_t>(c - '0');
            // The limit is rearranged from value * 10 + digit <= max, so the test cannot overflow
            // itself.
            if (value > (std::numeric_limits<uint64_t>::max() - digit) / 10) {
                ok = false;
                break;
            }
            value = value * 10 + digit;
        }
        if (!ok || value < 1 || value > count) continue;
        auto number = static_cast<uint32_t>(value);
        if (std::find(cited.begin(), cited.end(), number) == cited.end()) cited.push_back(number);
    }
    return cited;
}

}  // namespace fennu::core
