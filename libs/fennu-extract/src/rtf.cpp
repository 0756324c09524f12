// RTF to plain text: one forward pass with a bounded stack of group states.

#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>
#include <vector>

#include "document_text.hpp"
#include "fennu/base/utf8.hpp"
#include "readers.hpp"

namespace fennu::extract {
namespace {

constexpr std::size_t kMaxGroupDepth = 512;
// A longer run of letters ends the word here, and run() then reads the letters left over as text.
constexpr std::size_t kMaxWordLength = 32;
// Counts the sign as well as the digits, so the largest value is 99,999,999,999, far inside an
// int64_t.
constexpr std::size_t kMaxParameterLength = 11;

// Destinations whose text is not the document's.
constexpr std::array<std::string_view, 31> kSkippedDestinations = {"fonttbl",
                                                                   "colortbl",
                                                                   "stylesheet",
                                                                   "info",
                                                                   "pict",
                                                                   "object",
                                                                   "objdata",
                                                                   "header",
                                                                   "headerl",
                                                                   "headerr",
                                                                   "headerf",
                                                                   "footer",
                                                                   "footerl",
                                                                   "footerr",
                                                                   "footerf",
                                                                   "listtable",
                                                                   "listoverridetable",
                                                                   "rsidtbl",
                                                                   "xmlnstbl",
                                                                   "generator",
                                                                   "themedata",
                                                                   "colorschememapping",
                                                                   "datastore",
                                                                   "latentstyles",
                                                                   "fldinst",
                                                                   "nonshppict",
                                                                   "bkmkstart",
                                                                   "bkmkend",
                                                                   "filetbl",
                                                                   "revtbl",
                                                                   "expandedcolortbl"};

// Windows-1252 for 0x80-0x9F; 0 marks the unassigned bytes.
constexpr std::array<char16_t, 32> kCp1252High = {
    0x20ac, 0,      0x201a, 0x0192, 0x201e, 0x2026, 0x2020, 0x2021, 0x02c6, 0x2030, 0x0160,
    0x2039, 0x0152, 0,      0x017d, 0,      0,      0x2018, 0x2019, 0x201c, 0x201d, 0x2022,
    0x2013, 0x2014, 0x02dc, 0x2122, 0x0161, 0x203a, 0x0153, 0,      0x017e, 0x0178};

bool is_letter(unsigned char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

bool is_digit(unsigned char c) {
    return c >= '0' && c <= '9';
}

// Gives -1 for a byte that is no hex digit, so a caller must test the result before using it in
// arithmetic.
int hex_value(unsigned char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Holds a view of the input and moves its text out at the end, so the bytes must outlive the
// reader and run() is good for one call. Groups save and restore only uc_ and skip_; the code page
// and the output belong to the whole document.
class RtfReader {
  public:
    explicit RtfReader(std::string_view in) : in_(in) {}

    // Each turn takes at least one byte, and the bytes after a backslash are left to control().
    // The loop ends at the end of the input, at the text limit or when the outermost group closes;
    // in all three cases the text gathered so far is the result, so a cut-off document still
    // yields its beginning.
    Outcome<std::string> run() {
        while (pos_ < in_.size() && !over_text_limit(out_)) {
            const auto b = static_cast<unsigned char>(in_[pos_]);
            if (b == '{') {
                // Tested before the push: 512 groups may be open at once, and the 513th fails the
                // document.
                if (stack_.size() >= kMaxGroupDepth)
                    return JobFailure::failed("RTF nested too deep");
                stack_.push_back({uc_, skip_});
                group_start_ = true;
                pending_ = 0;
                ++pos_;
            } else if (b == '}') {
                ++pos_;
                group_start_ = false;
                pending_ = 0;
                // back() and pop_back() need a group on the stack.
                if (stack_.empty()) break;
                uc_ = stack_.back().uc;
                skip_ = stack_.back().skip;
                stack_.pop_back();
                // The document ends with its outermost group; bytes after it are not read.
                if (stack_.empty()) break;
            } else if (b == '\r' || b == '\n') {
                // Raw line breaks in the source are layout, not text. They leave group_start_ and
                // pending_ alone, so a destination word may stand on the line after its '{'.
                ++pos_;
            } else if (b == '\\') {
                control();
            } else {
                group_start_ = false;
                ++pos_;
                if (!skip_) text_byte(b);
            }
        }
        return std::move(out_);
    }

  private:
    struct Group {
        int uc;
        bool skip;
    };

    // A byte of text, or a fallback character swallowed after "\u".
    void text_byte(unsigned char b) {
        if (pending_ > 0) {
            --pending_;
            return;
        }
        decode(b);
    }

    // Turns one byte into UTF-8. Control bytes are dropped, ASCII passes unchanged, and bytes from
    // 0x80 up are kept only while the code page is Windows-1252, as no other table is at hand.
    void decode(unsigned char b) {
        if (b < 0x20) return;
        if (b < 0x80) {
            out_ += static_cast<char>(b);
        } else if (cp1252_) {
            // From 0xa0 up the byte equals its code point, so 0xe9 gives U+00E9. Below that the
            // table decides: 0x80 has index 0 and gives U+20AC.
            const char32_t c = b >= 0xa0 ? char32_t{b} : char32_t{kCp1252High[b - 0x80]};
            if (c != 0) base::utf8::append(out_, c);
        }
    }

    void write(char32_t c) {
        if (!skip_) base::utf8::append(out_, c);
    }

    // Entered with pos_ on a backslash. Letters after it make a control word; any other byte is a
    // one-character control symbol.
    void control() {
        if (pos_ + 1 >= in_.size()) {
            // A backslash as the last byte has nothing to escape; moving to the end stops the loop
            // in run().
            pos_ = in_.size();
            return;
        }
        const auto next = static_cast<unsigned char>(in_[pos_ + 1]);
        if (is_letter(next)) {
            control_word();
            return;
        }
        pos_ += 2;
        // Marks a destination that a reader may ignore. All of them are ignored, whatever word
        // follows, until the group's '}' restores skip_.
        if (next == '*') {
            skip_ = true;
            return;
        }
        group_start_ = false;
        switch (next) {
            // An escaped line break is a paragraph end. Of an escaped CR LF only the CR is taken
            // here; run() drops the LF, so one newline is written.
            case '\r':
            case '\n':
                write('\n');
                break;
            // Two hex digits name a byte: e9 gives 14 * 16 + 9 = 233. With bad digits value stays
            // -1 and nothing is written, but both bytes are still passed over.
            case '\'': {
                int value = -1;
                if (pos_ + 2 <= in_.size()) {
                    const int hi = hex_value(static_cast<unsigned char>(in_[pos_]));
                    const int lo = hex_value(static_cast<unsigned char>(in_[pos_ + 1]));
                    if (hi >= 0 && lo >= 0) value = hi * 16 + lo;
                }
                // The input may end inside the escape, and pos_ must not pass its end.
                pos_ = std::min(pos_ + 2, in_.size());
                if (skip_) break;
                // Counted here and not in text_byte(), so that a malformed escape also uses up one
                // fallback character.
                if (pending_ > 0) {
                    --pending_;
                } else if (value >= 0) {
                    decode(static_cast<unsigned char>(value));
                }
                break;
            }
            case '\\':
            case '{':
            case '}':
                if (!skip_) text_byte(next);
                break;
            case '_':
                write('-');
                break;
            case '~':
                write(0xa0);
                break;
            default:
                break;
        }
    }

    void control_word() {
        ++pos_;  // the backslash
        const std::size_t start = pos_;
        while (pos_ < in_.size() && pos_ - start < kMaxWordLength &&
               is_letter(static_cast<unsigned char>(in_[pos_])))
            ++pos_;
        const std::string_view name = in_.substr(start, pos_ - start);
        const std::optional<std::int64_t> parameter = read_parameter();
        // One space belongs to the word as its delimiter; a second one is text.
        if (pos_ < in_.size() && in_[pos_] == ' ') ++pos_;

        // Copied before the flag is cleared, since a destination counts only as the first word of
        // its group.
        const bool at_group_start = group_start_;
        group_start_ = false;
        if (at_group_start && is_skipped_destination(name)) {
            skip_ = true;
            return;
        }
        if (skip_) return;
        if (name == "u") {
            if (!parameter) return;
            // Writers give code units above 32767 as negative 16-bit numbers: -3913 + 65536 =
            // 61623.
            const std::int64_t value = *parameter < 0 ? *parameter + 65536 : *parameter;
            if (value >= 0 && value < 0x110000 && (value < 0xd800 || value > 0xdfff))
                base::utf8::append(out_, static_cast<char32_t>(value));
            pending_ = uc_;
            return;
        }
        // A whole control word counts as one fallback character.
        if (pending_ > 0) {
            --pending_;
            return;
        }
        apply_word(name, parameter);
    }

    // Moves pos_ only when a digit was found, so a lone '-' after a word stays in the text.
    std::optional<std::int64_t> read_parameter() {
        std::size_t p = pos_;
        const bool negative = p < in_.size() && in_[p] == '-';
        if (negative) ++p;
        std::int64_t value = 0;
        std::size_t digits = 0;
        while (p < in_.size() && p - pos_ < kMaxParameterLength &&
               is_digit(static_cast<unsigned char>(in_[p]))) {
            value = value * 10 + (in_[p] - '0');
            ++p;
            ++digits;
        }
        if (digits == 0) return std::nullopt;
        pos_ = p;
        return negative ? -value : value;
    }

    static bool is_skipped_destination(std::string_view name) {
        for (std::string_view skipped : kSkippedDestinations)
            if (name == skipped) return true;
        return false;
    }

    // Reached only outside skipped groups and with no fallback pending. Words found in neither the
    // table nor the tests below it change nothing.
    void apply_word(std::string_view name, std::optional<std::int64_t> parameter) {
        struct Symbol {
            std::string_view word;
            char32_t c;
        };
        static constexpr std::array<Symbol, 17> kSymbols = {{
            {"par", '\n'},
            {"row", '\n'},
            {"line", '\n'},
            {"sect", '\n'},
            {"page", '\n'},
            {"tab", '\t'},
            {"cell", '\t'},
            {"emdash", 0x2014},
            {"endash", 0x2013},
            {"bullet", 0x2022},
            {"lquote", 0x2018},
            {"rquote", 0x2019},
            {"ldblquote", 0x201c},
            {"rdblquote", 0x201d},
            {"emspace", ' '},
            {"enspace", ' '},
            {"qmspace", ' '},
        }};
        for (const Symbol& s : kSymbols) {
            if (s.word == name) {
                base::utf8::append(out_, s.c);
                return;
            }
        }
        if (name == "uc") {
            uc_ = parameter ? static_cast<int>(std::clamp<std::int64_t>(*parameter, 0, 8)) : 1;
        } else if (name == "ansicpg") {
            cp1252_ = parameter && *parameter == 1252;
        } else if (name == "pc" || name == "pca" || name == "mac") {
            cp1252_ = false;
        }
    }

    std::string_view in_;
    std::size_t pos_ = 0;
    std::string out_;
    // True until a word says otherwise, so a document that names no code page is read as
    // Windows-1252.
    bool cp1252_ = true;
    bool skip_ = false;
    int uc_ = 1;
    int pending_ = 0;
    bool group_start_ = false;
    std::vector<Group> stack_;
};

}  // namespace

Outcome<std::string> rtf_text(std::string_view bytes) {
    // Guarantees that the first byte opens a group, so run() has one on its stack from the first
    // step until the document ends.
    if (!bytes.starts_with("{\\rtf")) return JobFailure::failed("not RTF");
    return RtfReader(bytes).run();
}

}  // namespace fennu::extract
