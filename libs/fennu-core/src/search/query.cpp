/*
 * Turns search input into a structured query, turns each query term into an index match string,
 * and folds text for comparison. parse_search_query decodes the UTF-8 input to code points, scans
 * it into terms and separators, gathers them into groups and exclusions, caps their number, and
 * then asks fts_match_expression whether each kept term can be looked up. fold_for_match goes
 * through fold_with_positions, so a needle and the text it is compared with fold by the same
 * rules, provided both get the same match_case. is_word_char sets the word boundaries for trimming
 * and for tokenizing alike.
 */
#include "fennu/core/query.hpp"

#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/ustring.h>

#include <optional>

#include "fennu/base/utf8.hpp"

namespace fennu::core {

namespace utf8 = base::utf8;

namespace {

bool is_combining_mark(char32_t c) {
    const int8_t type = u_charType(static_cast<UChar32>(c));
    return type == U_NON_SPACING_MARK || type == U_COMBINING_SPACING_MARK ||
           type == U_ENCLOSING_MARK;
}

std::u32string decode(std::string_view text) {
    std::u32string out;
    // A code point takes at least one byte, so the byte count is enough room.
    out.reserve(text.size());
    for (std::size_t pos = 0; pos < text.size();) out += utf8::next(text, pos);
    return out;
}

std::string encode(std::u32string_view text) {
    std::string out;
    out.reserve(text.size());
    for (char32_t c : text) utf8::append(out, c);
    return out;
}

// The limit counts code points, not bytes, so cutting before encode cannot split a UTF-8 sequence.
std::u32string cut_chars(std::u32string text) {
    if (text.size() > kMaxTermChars) text.resize(kMaxTermChars);
    return text;
}

bool is_wildcard(char32_t c) {
    return c == U'*' || c == U'?';
}

// Drops leading characters up to the first word character or wildcard, then trailing
// non-word characters and trailing `?` until neither changes the word.
std::u32string trim_word(std::u32string_view word) {
    std::size_t start = 0;
    while (start < word.size() && !is_word_char(word[start]) && !is_wildcard(word[start])) ++start;
    std::size_t end = word.size();
    // Each step can expose work for the other, hence the outer loop: `foo?.?` loses its last `?`,
    // then the dot and the next `?`, and ends as `foo`. A trailing `*` stays, and a word of
    // nothing but `?` becomes empty.
    while (true) {
        const std::size_t before = end;
        while (end > start && !is_word_char(word[end - 1]) && !is_wildcard(word[end - 1])) --end;
        while (end > start && word[end - 1] == U'?') --end;
        if (end == before) break;
    }
    return std::u32string(word.substr(start, end - start));
}

// Maximal runs of word characters, in order.
std::vector<std::u32string> word_tokens(std::u32string_view text) {
    std::vector<std::u32string> tokens;
    std::size_t i = 0;
    while (i < text.size()) {
        if (!is_word_char(text[i])) {
            ++i;
            continue;
        }
        std::size_t j = i;
        while (j < text.size() && is_word_char(text[j])) ++j;
        tokens.emplace_back(text.substr(i, j - i));
        i = j;
    }
    return tokens;
}

// Joins the tokens into one quoted FTS5 string, which matches them as a phrase. No escaping is
// needed, because word_tokens yields word characters alone and a quote is not one.
std::string token_string(const std::vector<std::u32string>& tokens) {
    std::string out = "\"";
    for (std::size_t i = 0; i < tokens.size(); ++i) {
        if (i > 0) out += ' ';
        out += encode(tokens[i]);
    }
    out += '"';
    return out;
}

// Inside an FTS5 string a quote is written twice: `a"b` becomes `"a""b"`. Text that keeps its
// punctuation has to go through here rather than token_string.
std::string quoted_doubling(std::u32string_view text) {
    std::string out = "\"";
    for (char32_t c : text) {
        if (c == U'"') out += '"';
        utf8::append(out, c);
    }
    out += '"';
    return out;
}

// One scanned item: a term (possibly excluded) or a separator between alternatives.
struct Scanned {
    bool separator = false;
    bool excluded = false;
    QueryTerm term;
};

Scanned separator() {
    Scanned s;
    s.separator = true;
    return s;
}

SearchNotice notice(SearchNotice::Kind kind, std::string term = {}) {
    SearchNotice n;
    n.kind = kind;
    n.term = std::move(term);
    return n;
}

// ICU owns the instance, so it must not be deleted. A failed load is remembered as null, and
// fold_char then works on the undecomposed character.
const icu::Normalizer2* nfd() {
    static const icu::Normalizer2* instance = [] {
        UErrorCode status = U_ZERO_ERROR;
        const icu::Normalizer2* n = icu::Normalizer2::getNFDInstance(status);
        return U_SUCCESS(status) ? n : nullptr;
    }();
    return instance;
}

// Appends the folded form of one non-space character (Match Case off).
void fold_char(std::u32string& out, char32_t c) {
    if (c < 0x80) {
        out += (c >= U'A' && c <= U'Z') ? c + 32 : c;
        return;
    }
    char32_t decomposed[32];
    std::size_t count = 0;
    icu::UnicodeString d;
    const icu::Normalizer2* n = nfd();
    // getDecomposition returns false for a character that has no decomposition; it then stands for
    // itself.
    if (n != nullptr && n->getDecomposition(static_cast<UChar32>(c), d)) {
        for (int32_t i = 0; i < d.length() && count < std::size(decomposed);) {
            const UChar32 cp = d.char32At(i);
            decomposed[count++] = static_cast<char32_t>(cp);
            // A code point above U+FFFF takes two UTF-16 units, so the index moves by the code
            // point's length.
            i += U16_LENGTH(cp);
        }
    } else {
        decomposed[count++] = c;
    }
    const char32_t first = decomposed[0];
    // Marks are dropped by the script of the first decomposed code point. U+00E9 becomes `e` plus
    // U+0301 and folds to `e`, while U+304C becomes U+304B plus U+3099 and keeps its mark, since
    // 0x304B is outside both ranges. A lone U+0301 falls below 0x530 and folds to nothing, so
    // composed and decomposed accents give the same result.
    const bool drop_marks = first < 0x530 || (first >= 0x1E00 && first <= 0x1FFF);
    for (std::size_t i = 0; i < count; ++i) {
        if (drop_marks && is_combining_mark(decomposed[i])) continue;
        append_lower(out, decomposed[i]);
    }
}

}  // namespace

// ASCII letters and digits count, other ASCII does not, so `_` and `-` split words. Beyond ASCII,
// alphabetic characters, numbers and combining marks count; without the marks, a decomposed accent
// would break its word in two. The lower bounds 0xAA and 0xB2 skip property checks for code points
// that precede the first non-ASCII letter and number.
bool is_word_char(char32_t c) {
    if (c < 0x80) {
        return (c >= U'a' && c <= U'z') || (c >= U'A' && c <= U'Z') || (c >= U'0' && c <= U'9');
    }
    const auto cp = static_cast<UChar32>(c);
    if (c >= 0xAA && u_hasBinaryProperty(cp, UCHAR_ALPHABETIC)) return true;
    const int8_t type = u_charType(cp);
    if (c >= 0xB2 &&
        (type == U_DECIMAL_DIGIT_NUMBER || type == U_LETTER_NUMBER || type == U_OTHER_NUMBER)) {
        return true;
    }
    return type == U_NON_SPACING_MARK || type == U_COMBINING_SPACING_MARK ||
           type == U_ENCLOSING_MARK;
}

// Appends the lowercase of one character, which can be more than one code point: U+0130 gives `i`
// and U+0307. Below 0xC0 only A to Z change, so ICU is not asked. If ICU fails, the character is
// appended as it is.
void append_lower(std::u32string& out, char32_t c) {
    if (c < 0xC0) {
        out += (c >= U'A' && c <= U'Z') ? c + 32 : c;
        return;
    }
    UChar src[2];
    int32_t src_len = 0;
    U16_APPEND_UNSAFE(src, src_len, static_cast<UChar32>(c));
    UChar dest[16];
    UErrorCode status = U_ZERO_ERROR;
    // The root locale: no language-specific mappings, and a lone character gets no context.
    const int32_t len = u_strToLower(dest, 16, src, src_len, "", &status);
    if (U_FAILURE(status)) {
        out += c;
        return;
    }
    for (int32_t i = 0; i < len;) {
        UChar32 cp;
        U16_NEXT(dest, i, len, cp);
        out += static_cast<char32_t>(cp);
    }
}

// Each entry carries the half-open byte range of its source, so a match in the folded text can be
// mapped back to the input. With match_case off, `A`, two spaces and U+00E9 give {0,1,a},
// {1,3,space} and {3,5,e}. A character that folds to several code points repeats its range, and
// one that folds to nothing leaves no entry.
std::vector<FoldedChar> fold_with_positions(std::string_view text, bool match_case) {
    std::vector<FoldedChar> out;
    out.reserve(text.size());
    std::u32string folded;
    std::size_t pos = 0;
    while (pos < text.size()) {
        const std::size_t start = pos;
        // Most text is ASCII: its letters fold by case alone.
        if (const auto byte = static_cast<unsigned char>(text[pos]); byte > 0x20 && byte < 0x80) {
            ++pos;
            const bool upper = !match_case && byte >= 'A' && byte <= 'Z';
            out.push_back({start, pos, static_cast<char32_t>(upper ? byte + 32 : byte)});
            continue;
        }
        const char32_t c = utf8::next(text, pos);
        if (utf8::is_white_space(c)) {
            std::size_t end = pos;
            while (end < text.size()) {
                // utf8::next moves the position it is given, so the look-ahead runs on a copy and
                // `end` advances only past white space.
                std::size_t p = end;
                if (!utf8::is_white_space(utf8::next(text, p))) break;
                end = p;
            }
            pos = end;
            out.push_back({start, end, U' '});
            continue;
        }
        if (match_case) {
            out.push_back({start, pos, c});
            continue;
        }
        folded.clear();
        fold_char(folded, c);
        for (char32_t f : folded) out.push_back({start, pos, f});
    }
    return out;
}

// Trimming comes first, because a run of white space at either end would otherwise fold to a space
// that the text has to contain.
std::u32string fold_for_match(std::string_view text, bool match_case) {
    std::u32string out;
    for (const FoldedChar& f : fold_with_positions(utf8::trim(text), match_case)) out += f.c;
    return out;
}

// Chooses the index that can find the term: the word index if the text holds a word token, else
// the trigram index, which needs at least three characters, else neither. Punctuation between
// tokens is lost in the match string: the word `foo-bar` becomes `"foo bar"`.
MatchTerm fts_match_expression(const QueryTerm& term) {
    const std::u32string text = decode(term.text);
    switch (term.kind) {
        case TermKind::word:
        case TermKind::phrase: {
            auto tokens = word_tokens(text);
            if (!tokens.empty()) return {MatchTerm::Kind::fts, token_string(tokens)};
            if (term.kind == TermKind::phrase && text.size() >= 3) {
                return {MatchTerm::Kind::trigram, quoted_doubling(text)};
            }
            return {MatchTerm::Kind::unusable, {}};
        }
        case TermKind::pattern: {
            std::size_t first_wild = 0;
            while (first_wild < text.size() && !is_wildcard(text[first_wild])) ++first_wild;
            // Only the part before the first wildcard can use the word index. `inter*al` gives
            // `"inter"*`, a prefix match on the last token. For `foo-*` the token `foo` is already
            // complete, so it gets no star.
            const std::u32string_view prefix = std::u32string_view(text).substr(0, first_wild);
            auto tokens = word_tokens(prefix);
            if (!tokens.empty()) {
                std::string match = token_string(tokens);
                if (is_word_char(prefix.back())) match += '*';
                return {MatchTerm::Kind::fts, std::move(match)};
            }
            // The longest literal run; of equally long runs, the last.
            std::u32string_view best;
            std::size_t i = 0;
            // `<=` allows a last, empty run after a trailing wildcard, and `j + 1` then ends the
            // loop. `*ab*cdef*` has the runs empty, `ab`, `cdef` and empty, so `cdef` is looked
            // up.
            while (i <= text.size()) {
                std::size_t j = i;
                while (j < text.size() && !is_wildcard(text[j])) ++j;
                const std::u32string_view run = std::u32string_view(text).substr(i, j - i);
                if (run.size() >= best.size()) best = run;
                i = j + 1;
            }
            if (best.size() >= 3) return {MatchTerm::Kind::trigram, quoted_doubling(best)};
            return {MatchTerm::Kind::unusable, {}};
        }
    }
    return {MatchTerm::Kind::unusable, {}};
}

// Returns PlainQuery when the input uses no query syntax and match_case is off, a notice when the
// query cannot be run, NothingToSearch when no term remains, and otherwise the groups and
// exclusions.
ParsedQuery parse_search_query(std::string_view input, bool match_case) {
    const std::u32string text = decode(input);
    if (text.empty()) {
        if (match_case) return NothingToSearch{};
        return PlainQuery{};
    }
    bool syntax = match_case;
    std::vector<Scanned> scanned;
    std::size_t i = 0;
    while (i < text.size()) {
        const char32_t c = text[i];
        if (utf8::is_white_space(c)) {
            ++i;
            continue;
        }
        bool excluded = false;
        // A minus excludes only when something other than white space follows it. A hyphen inside
        // a word is taken up by the word scan below, and a lone minus is trimmed to nothing there.
        if (c == U'-' && i + 1 < text.size() && !utf8::is_white_space(text[i + 1])) {
            excluded = true;
            syntax = true;
            ++i;
        } else if (c == U'|') {
            scanned.push_back(separator());
            syntax = true;
            ++i;
            continue;
        }
        if (text[i] == U'"') {
            const std::size_t close = text.find(U'"', i + 1);
            if (close == std::u32string::npos) {
                return notice(SearchNotice::Kind::unclosedQuote);
            }
            // White space in the phrase is reduced to single spaces and dropped at both ends. An
            // empty phrase adds no term but still counts as syntax, so `""` alone ends as
            // NothingToSearch.
            std::u32string phrase;
            std::size_t j = i + 1;
            while (j < close) {
                if (utf8::is_white_space(text[j])) {
                    ++j;
                    continue;
                }
                std::size_t k = j;
                while (k < close && !utf8::is_white_space(text[k])) ++k;
                if (!phrase.empty()) phrase += U' ';
                phrase.append(text, j, k - j);
                j = k;
            }
            if (!phrase.empty()) {
                scanned.push_back(
                    {.excluded = excluded, .term = {TermKind::phrase, encode(cut_chars(phrase))}});
            }
            syntax = true;
            i = close + 1;
            continue;
        }
        std::size_t j = i;
        // A quote or bar ends a word without white space, so `a|b` scans like `a | b`. The word
        // can be empty only after a minus, as in `-|`; the minus has been consumed by then, so the
        // scan still moves on.
        while (j < text.size() && !utf8::is_white_space(text[j]) && text[j] != U'"' &&
               text[j] != U'|') {
            ++j;
        }
        const std::u32string_view word = std::u32string_view(text).substr(i, j - i);
        i = j;
        // Only the bare, uppercase word separates alternatives; `"OR"` and `-OR` search for the
        // word itself.
        if (!excluded && word == U"OR") {
            scanned.push_back(separator());
            syntax = true;
            continue;
        }
        std::u32string trimmed = trim_word(word);
        if (trimmed.empty()) continue;
        TermKind kind = TermKind::word;
        // Tested after trimming, so the question mark of `why?` does not make a pattern, while
        // `wh?t` does.
        if (trimmed.find_first_of(U"*?") != std::u32string::npos) {
            kind = TermKind::pattern;
            syntax = true;
        }
        scanned.push_back({.excluded = excluded, .term = {kind, encode(cut_chars(trimmed))}});
    }
    if (!syntax) return PlainQuery{};

    SearchQuery query;
    query.match_case = match_case;
    // A separator joins the next term to the last group: `a b OR c -d` gives the groups [a] and
    // [b, c] and the exclusion d. Leading, repeated and trailing separators have no effect. An
    // exclusion cancels a pending join, so `a OR -b c` leaves a and c in separate groups.
    bool join_next = false;
    for (Scanned& s : scanned) {
        if (s.separator) {
            if (!query.groups.empty()) join_next = true;
        } else if (s.excluded) {
            query.exclusions.push_back(std::move(s.term));
            join_next = false;
        } else if (join_next) {
            query.groups.back().push_back(std::move(s.term));
            join_next = false;
        } else {
            query.groups.push_back({std::move(s.term)});
        }
    }

    // The groups share one limit in input order, and the exclusions get the room that is left. The
    // group that crosses the limit is cut to fit; if no room is left it becomes empty and is not
    // kept. `total` never exceeds the limit, so the subtractions cannot wrap.
    std::size_t total = 0;
    std::size_t kept_groups = 0;
    for (auto& group : query.groups) {
        if (total + group.size() > kMaxQueryTerms) group.resize(kMaxQueryTerms - total);
        total += group.size();
        if (group.empty()) break;
        ++kept_groups;
    }
    query.groups.resize(kept_groups);
    if (query.exclusions.size() > kMaxQueryTerms - total) {
        query.exclusions.resize(kMaxQueryTerms - total);
    }

    // One unusable term stops the whole query with a notice naming it, rather than being dropped
    // silently. The check follows the cap, so a term beyond the limit raises no notice.
    auto unusable = [](const QueryTerm& t) {
        return fts_match_expression(t).kind == MatchTerm::Kind::unusable;
    };
    for (const auto& group : query.groups) {
        for (const auto& t : group) {
            if (unusable(t)) return notice(SearchNotice::Kind::tooShort, t.text);
        }
    }
    for (const auto& t : query.exclusions) {
        if (unusable(t)) return notice(SearchNotice::Kind::tooShort, t.text);
    }

    if (!query.groups.empty()) return query;
    if (!query.exclusions.empty()) return notice(SearchNotice::Kind::onlyExclusions);
    return NothingToSearch{};
}

}  // namespace fennu::core
