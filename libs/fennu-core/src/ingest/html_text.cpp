/*
 * Turns HTML into lines of plain text in one forward pass, without building a tree. html_to_text
 * sends the text between tags through decode_entities, leaves out comments and hidden elements,
 * and puts a line break or a space where another named tag stood. clean_lines then tidies the
 * collected text, which lets the pass be generous with breaks and spaces. A comment or hidden
 * element that never closes ends the pass early, and what was gathered until then is kept.
 */
#include "ingest/html_text.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>

#include "fennu/base/secret.hpp"
#include "fennu/base/utf8.hpp"

namespace fennu::core {

using base::SecretBuffer;
namespace utf8 = base::utf8;

namespace {

// Tags that end a line. Table cells are among them, so two neighbouring cells holding 1 and 2 come
// out as two lines. Names are lower case, as html_to_text looks them up in its lower-cased copy.
constexpr std::array<std::string_view, 34> BLOCK_TAGS = {
    "address",    "article", "aside",  "blockquote", "br",    "dd",  "div", "dl", "dt",
    "figcaption", "figure",  "footer", "form",       "h1",    "h2",  "h3",  "h4", "h5",
    "h6",         "header",  "hr",     "li",         "main",  "nav", "ol",  "p",  "pre",
    "section",    "table",   "td",     "th",         "title", "tr",  "ul"};

// Elements whose content is dropped; the title inside "head" is the exception that html_to_text
// picks out.
constexpr std::array<std::string_view, 6> HIDDEN_TAGS = {"svg",    "head",     "style",
                                                         "script", "noscript", "template"};

struct NamedReference {
    std::string_view name;
    char32_t c;
};

constexpr std::array<NamedReference, 15> kNamedReferences = {{
    {"lt", U'<'},
    {"gt", U'>'},
    {"amp", U'&'},
    {"quot", U'"'},
    {"apos", U'\''},
    {"nbsp", U' '},
    {"copy", 0x00a9},
    {"ndash", 0x2013},
    {"mdash", 0x2014},
    {"lsquo", 0x2018},
    {"rsquo", 0x2019},
    {"ldquo", 0x201c},
    {"rdquo", 0x201d},
    {"hellip", 0x2026},
    {"eacute", 0x00e9},
}};

// The furthest a reference's ";" may lie after its "&".
constexpr std::size_t kReferenceReach = 10;

bool contains(auto const& list, std::string_view name) {
    return std::find(list.begin(), list.end(), name) != list.end();
}

bool is_ascii_alnum(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

int digit_value(char c, int base) {
    int v = -1;
    if (c >= '0' && c <= '9')
        v = c - '0';
    else if (c >= 'a' && c <= 'f')
        v = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F')
        v = c - 'A' + 10;
    return v < base ? v : -1;
}

// Control characters and non-characters a numeric reference must not produce.
bool is_allowed_code_point(uint32_t v) {
    if (v > 0x10ffff || (v >= 0xd800 && v <= 0xdfff)) return false;
    // The reference "&#150;" is 0x96, which lies in the gap between 0x85 and 0xa0, so it is
    // refused and stays in the text as written.
    return (v >= 9 && v <= 13) || (v >= 32 && v <= 126) || v == 0x85 || v >= 0xa0;
}

// The character of the reference between "&" and ";" (exclusive), if it is one we decode.
std::optional<char32_t> reference_value(std::string_view body) {
    for (const auto& r : kNamedReferences) {
        if (body == r.name) return r.c;
    }
    if (body.size() < 2 || body[0] != '#') return std::nullopt;
    std::string_view digits = body.substr(1);
    int base = 10;
    // "#x41" goes to base 16 and gives 4 * 16 + 1 = 65, the letter A; "#65" gives the same in base
    // 10.
    if (digits[0] == 'x' || digits[0] == 'X') {
        base = 16;
        digits.remove_prefix(1);
    }
    if (!digits.empty() && digits[0] == '+') digits.remove_prefix(1);
    if (digits.empty()) return std::nullopt;
    uint64_t v = 0;  // at most 8 digits fit in the reach, so no overflow
    for (char c : digits) {
        const int d = digit_value(c, base);
        if (d < 0) return std::nullopt;
        v = v * static_cast<uint64_t>(base) + static_cast<uint64_t>(d);
    }
    if (v > 0x10ffff || !is_allowed_code_point(static_cast<uint32_t>(v))) return std::nullopt;
    return static_cast<char32_t>(v);
}

// The position just after the tag that starts at `pos`; ">" inside quotes does not end it.
std::size_t tag_end(std::string_view text, std::size_t pos) {
    char quote = 0;
    for (std::size_t i = pos; i < text.size(); ++i) {
        const char c = text[i];
        if (quote) {
            if (c == quote) quote = 0;
        } else if (c == '"' || c == '\'') {
            quote = c;
        } else if (c == '>') {
            return i + 1;
        }
    }
    return text.size();
}

void decode_entities(std::string_view text, SecretBuffer& out) {
    std::size_t pos = 0;
    while (pos < text.size()) {
        const std::size_t amp = text.find('&', pos);
        if (amp == std::string_view::npos) {
            out.append(text.substr(pos));
            return;
        }
        out.append(text.substr(pos, amp - pos));
        // Looks no further than kReferenceReach past the "&", so a stray "&" in a long text
        // doesn't cost a search through the rest.
        const std::size_t semi = text.substr(0, amp + kReferenceReach + 1).find(';', amp + 1);
        std::optional<char32_t> c;
        if (semi != std::string_view::npos)
            c = reference_value(text.substr(amp + 1, semi - amp - 1));
        if (c) {
            // Decoded output is not scanned again: "&amp;lt;" becomes "&lt;" and goes no further.
            utf8::append(out, *c);
            pos = semi + 1;
        } else {
            // Keeps the "&" and goes on just behind it, so in "&&lt;" the second "&" still starts
            // a reference.
            out.append("&");
            pos = amp + 1;
        }
    }
}

SecretBuffer clean_lines(std::string_view raw) {
    SecretBuffer out;
    SecretBuffer cleaned;
    std::size_t pos = 0;
    while (pos <= raw.size()) {
        std::size_t eol = raw.find('\n', pos);
        if (eol == std::string_view::npos) eol = raw.size();
        const std::string_view line = raw.substr(pos, eol - pos);
        cleaned.clear();
        bool gap = false;
        for (std::size_t i = 0; i < line.size();) {
            const char32_t c = utf8::next(line, i);
            if (utf8::is_white_space(c)) {
                // A gap is noted here and written only when another character follows, so white
                // space at both ends vanishes: "  a   b " becomes "a b".
                gap = !cleaned.empty();
                continue;
            }
            if (gap) cleaned.append(" ");
            gap = false;
            utf8::append(cleaned, c);
        }
        if (!cleaned.empty()) {
            // Blank lines are left out and no line break ends the text. chunk_text therefore finds
            // no paragraph breaks in text from HTML and tries line ends first.
            if (!out.empty()) out.append("\n");
            out.append(cleaned.view());
        }
        pos = eol + 1;
    }
    return out;
}

}  // namespace

SecretBuffer html_to_text(std::string_view html) {
    // Searches and tag names use an ASCII-lower-cased copy with the same byte positions; text
    // for the output always comes from the input itself.
    SecretBuffer lower;
    lower.append(html);
    for (uint8_t& c : lower.span()) {
        if (c >= 'A' && c <= 'Z') c = static_cast<uint8_t>(c - 'A' + 'a');
    }
    const std::string_view low = lower.view();

    SecretBuffer raw;
    std::size_t pos = 0;
    while (pos < html.size()) {
        if (html[pos] != '<') {
            std::size_t next = html.find('<', pos);
            if (next == std::string_view::npos) next = html.size();
            decode_entities(html.substr(pos, next - pos), raw);
            pos = next;
            continue;
        }
        if (low.substr(pos, 4) == "<!--") {
            // The search starts at the "<" itself, so a comment whose opening and closing dashes
            // are the same two still counts as closed.
            const std::size_t close = low.find("-->", pos);
            if (close == std::string_view::npos) break;
            pos = close + 3;
            continue;
        }
        const bool closing = pos + 1 < low.size() && low[pos + 1] == '/';
        std::size_t name_start = pos + 1;
        while (name_start < low.size() && low[name_start] == '/') ++name_start;
        std::size_t name_end = name_start;
        while (name_end < low.size() && is_ascii_alnum(low[name_end])) ++name_end;
        const std::string_view name = low.substr(name_start, name_end - name_start);
        const std::size_t end = tag_end(html, pos);

        // A doctype or an XML declaration has no name, since "!" and "?" are not alphanumeric. It
        // is dropped without leaving even a space.
        if (name.empty()) {
            pos = end;
            continue;
        }
        if (!closing && contains(HIDDEN_TAGS, name)) {
            // Jumps straight to the closing tag, so a "<" inside a script or style is not read as
            // markup.
            const std::size_t close = low.find(std::string("</").append(name), end);
            const std::size_t content_end = close == std::string_view::npos ? low.size() : close;
            if (name == "head") {
                const std::string_view content = low.substr(0, content_end);
                const std::size_t title = content.find("<title", end);
                if (title != std::string_view::npos) {
                    // Both title searches stop at the end of the head's content, so a title left
                    // open there can't take in text from the body.
                    const std::size_t text_start = tag_end(html.substr(0, content_end), title);
                    const std::size_t text_end = content.find("</title", text_start);
                    if (text_end != std::string_view::npos) {
                        decode_entities(html.substr(text_start, text_end - text_start), raw);
                        raw.append("\n");
                    }
                }
            }
            // Comes after the title is taken, so a head that never closes still yields its title
            // before the rest is dropped.
            if (close == std::string_view::npos) break;
            pos = tag_end(html, close);
            continue;
        }
        // Even an inline tag leaves a space, so a bold word directly after another word comes out
        // apart from it. Hidden elements and comments leave nothing.
        raw.append(contains(BLOCK_TAGS, name) ? "\n" : " ");
        pos = end;
    }
    return clean_lines(raw.view());
}

}  // namespace fennu::core
