#pragma once
// The search box's syntax (words, "phrases", -exclusions, | or OR between alternatives, word
// patterns with * and ?), the full-text MATCH text of each term, and the folding that lets
// matches ignore capitals and accents unless Match Case is on.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace fennu::core {

inline constexpr std::size_t kMaxQueryTerms = 16;
inline constexpr std::size_t kMaxTermChars = 100;

// Highlighted matches in snippets lie between these two private-use characters.
inline constexpr char32_t kHighlightStart = 0xE000;
inline constexpr char32_t kHighlightEnd = 0xE001;
inline constexpr std::string_view kHighlightStartUtf8 = "\xEE\x80\x80";
inline constexpr std::string_view kHighlightEndUtf8 = "\xEE\x80\x81";

enum class TermKind { word = 0, phrase = 1, pattern = 2 };

struct QueryTerm {
    TermKind kind = TermKind::word;
    std::string text;  // as typed after trimming, at most 100 characters; never folded

    bool operator==(const QueryTerm&) const = default;
};

struct SearchQuery {
    // Every group needs one matching alternative. Never empty.
    std::vector<std::vector<QueryTerm>> groups;
    // A memory with a passage matching any of these is left out.
    std::vector<QueryTerm> exclusions;
    bool match_case = false;

    bool operator==(const SearchQuery&) const = default;
};

struct SearchNotice {
    enum class Kind { unclosedQuote, onlyExclusions, tooShort, preparing };
    Kind kind = Kind::unclosedQuote;
    std::string term;    // tooShort: the offending term's text
    float progress = 0;  // preparing: 0 to 0.99

    bool operator==(const SearchNotice&) const = default;
};

// No syntax was used and Match Case is off: search the text as typed.
struct PlainQuery {
    bool operator==(const PlainQuery&) const = default;
};
// Syntax or Match Case was used but no term remains: nothing to search, nothing to say.
struct NothingToSearch {
    bool operator==(const NothingToSearch&) const = default;
};
using ParsedQuery = std::variant<PlainQuery, SearchQuery, SearchNotice, NothingToSearch>;

// The full-text form of one term.
struct MatchTerm {
    enum class Kind { fts, trigram, unusable };
    Kind kind = Kind::unusable;
    std::string text;  // MATCH text for chunks_fts (fts) or chunks_tri (trigram)

    bool operator==(const MatchTerm&) const = default;
};

// One folded character and the byte range of the source character(s) it came from.
struct FoldedChar {
    std::size_t start = 0;
    std::size_t end = 0;
    char32_t c = 0;

    bool operator==(const FoldedChar&) const = default;
};

// ASCII letters and digits, Alphabetic, numbers (Nd, Nl, No) and combining marks.
bool is_word_char(char32_t c);

[[nodiscard]] ParsedQuery parse_search_query(std::string_view text, bool match_case);
[[nodiscard]] MatchTerm fts_match_expression(const QueryTerm& term);

// Folds a passage keeping each character's source bytes; a run of white space is one space.
[[nodiscard]] std::vector<FoldedChar> fold_with_positions(std::string_view text, bool match_case);
// Folds a term after removing white space at both ends.
[[nodiscard]] std::u32string fold_for_match(std::string_view text, bool match_case);

// Full Unicode lower-case mapping of one character (one to three characters).
void append_lower(std::u32string& out, char32_t c);

}  // namespace fennu::core
