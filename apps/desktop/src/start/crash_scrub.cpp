/*
 * Strips user data out of error text and shortens source paths, so that a report can hold both. A
 * message first passes whole through scrub_passages, because a quoted passage may contain blanks;
 * only then is it split at white space, each word judged by scrub_word, and the result joined and
 * cut. Text is read by character through next_char, while output is copied as the original bytes.
 * report_filename stands apart and handles paths only. Nothing is shared between calls.
 */
#include "start/crash_scrub.hpp"

#include <vector>

namespace fennu::desktop::app {

namespace {

// Decodes one UTF-8 scalar at `i`; a broken byte counts as one character of its own.
char32_t next_char(std::string_view text, std::size_t& i) {
    const auto b = static_cast<unsigned char>(text[i]);
    int length = b < 0x80           ? 1
                 : (b >> 5) == 0x6  ? 2
                 : (b >> 4) == 0xE  ? 3
                 : (b >> 3) == 0x1E ? 4
                                    : 1;
    // A sequence that the end of the text cuts short is read as one byte, which keeps the loop
    // below within range.
    if (i + length > text.size()) length = 1;
    // The mask keeps the lead byte's payload bits: for length 2 it is 0x1F, so C3 A9 gives 3, then
    // (3 << 6) | 0x29 = 0xE9.
    char32_t c = length == 1 ? b : b & (0xFF >> (length + 1));
    for (int k = 1; k < length; ++k)
        c = (c << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3F);
    i += length;
    return c;
}

// Returns 0 for a character that opens no passage; scrub_passages uses the same 0 for "not inside
// one".
char32_t closing_of(char32_t c) {
    switch (c) {
        case U'"':
        case U'\'':
        case U'`':
            return c;
        case U'\u2018':
            return U'\u2019';
        case U'\u201C':
            return U'\u201D';
        default:
            return 0;
    }
}

bool is_white_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
           c == 0x205F || c == 0x3000;
}

bool is_hex(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

bool is_ascii_alnum(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

bool looks_like_file_name(std::string_view word) {
    while (!word.empty() && std::string_view(").,:;").find(word.back()) != std::string_view::npos)
        word.remove_suffix(1);
    const auto dot = word.rfind('.');
    if (dot == std::string_view::npos || dot == 0) return false;
    // Keeps qualified C++ names, whose last part could otherwise pass for an extension.
    if (word.find("::") != std::string_view::npos) return false;
    const std::string_view ext = word.substr(dot + 1);
    if (ext.empty() || ext.size() > 5) return false;
    bool letter = false;
    for (char c : ext) {
        if (!is_ascii_alnum(c)) return false;
        letter = letter || !(c >= '0' && c <= '9');
    }
    // At least one letter is required, so "3.14" stays a number while "song.mp3" counts as a file.
    return letter;
}

}  // namespace

std::string scrub_passages(std::string_view message) {
    std::string out;
    char32_t closing = 0;
    std::size_t i = 0;
    while (i < message.size()) {
        const std::size_t start = i;
        const char32_t c = next_char(message, i);
        if (closing) {
            if (c == closing) closing = 0;
            continue;
        }
        if (const char32_t close = closing_of(c)) {
            closing = close;
            // Written at the opening quote, so a passage that never closes is replaced too. Until
            // the matching close arrives, other quote characters are dropped like the rest.
            out += "\u2039text\u203A";
            continue;
        }
        out.append(message.substr(start, i - start));
    }
    return out;
}

// The first match wins, so a path containing '@' becomes a path. Hex digits are counted across the
// whole word, not in a row, so the dashes of a UUID don't hide its 32 digits. They are tested
// before plain digits because a 16-digit number meets both limits.
std::string scrub_word(std::string_view word) {
    if (word.find('/') != std::string_view::npos || word.find('\\') != std::string_view::npos ||
        word.starts_with('~'))
        return "\u2039path\u203A";
    if (word.find('@') != std::string_view::npos) return "\u2039email\u203A";
    std::size_t hex = 0;
    std::size_t digits = 0;
    for (char c : word) {
        hex += is_hex(c);
        digits += c >= '0' && c <= '9';
    }
    if (hex >= 16) return "\u2039id\u203A";
    if (digits >= 5) return "\u2039number\u203A";
    if (looks_like_file_name(word)) return "\u2039file\u203A";
    return std::string(word);
}

std::string scrub_message(std::string_view message) {
    const std::string passages = scrub_passages(message);
    std::vector<std::string> words;
    std::string word;
    std::size_t i = 0;
    while (i < passages.size()) {
        const std::size_t start = i;
        const char32_t c = next_char(passages, i);
        if (is_white_space(c)) {
            if (!word.empty()) words.push_back(scrub_word(word));
            word.clear();
        } else {
            word.append(passages, start, i - start);
        }
    }
    if (!word.empty()) words.push_back(scrub_word(word));
    std::string joined;
    for (const std::string& w : words) {
        if (!joined.empty()) joined += ' ';
        joined += w;
    }
    // Cut at a character boundary after 300 characters.
    std::size_t count = 0;
    i = 0;
    while (i < joined.size()) {
        // Tested before the next character is read, so exactly 300 characters stay uncut; with
        // more, `i` is the byte offset where the 301st begins.
        if (count == kScrubbedMessageMax) {
            joined.resize(i);
            joined += "\u2026";
            break;
        }
        next_char(joined, i);
        ++count;
    }
    return joined;
}

std::string report_filename(std::string_view path) {
    std::string p(path);
    for (char& c : p)
        if (c == '\\') c = '/';
    // A folder of that name, not a name that ends so ("journeyapps/").
    auto folder_at = [&p](std::string_view name) {
        for (auto at = p.find(name); at != std::string::npos; at = p.find(name, at + 1))
            if (at == 0 || p[at - 1] == '/') return at;
        return std::string::npos;
    };
    // "libs/" is tried first wherever it stands: "/x/apps/a/libs/b.cpp" gives "libs/b.cpp".
    for (std::string_view from : {"libs/", "apps/"})
        if (const auto at = folder_at(from); at != std::string::npos) return p.substr(at);
    // Skips the leading slash: "/usr/include/c++/14/vector" gives "c++/14/vector".
    if (const auto at = p.find("/c++/"); at != std::string::npos) return p.substr(at + 1);
    // Sources that came from the package registry: the package's own path.
    constexpr std::string_view kPackages = "node_modules/";
    if (const auto at = p.find(kPackages); at != std::string::npos) {
        const std::string rest = p.substr(at + kPackages.size());
        if (!rest.empty()) return rest;
    }
    const auto slash = p.rfind('/');
    return slash == std::string::npos ? p : p.substr(slash + 1);
}

}  // namespace fennu::desktop::app
