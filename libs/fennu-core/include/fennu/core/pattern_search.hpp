#pragma once
// Pattern search: phrases, alternatives, exclusions and word patterns. The word and trigram
// indexes pre-select candidate passages; every candidate is then checked exactly in memory.
// The form taking a Library runs on its connection under the library lock; the one taking Readers
// runs on the read-only connections without it and gives the same hits.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "fennu/core/error.hpp"
#include "fennu/core/keyword_search.hpp"
#include "fennu/core/library.hpp"
#include "fennu/core/query.hpp"

namespace fennu::core {

inline constexpr int64_t kPatternCandidateLimit = 5000;

struct PatternResult {
    std::vector<KeywordHit> hits;  // final order, each with pass 0
    // Progress of the trigram index filling, when a term needed that index while it is filled.
    std::optional<float> preparing;
};

// A byte range [first, second) of a passage's text.
using ByteSpan = std::pair<std::size_t, std::size_t>;

// Appends the candidate select of one group of alternatives to `sql` and its MATCH texts to
// `params`; true when an alternative needed the trigram index.
bool pattern_candidate_sql(const std::vector<QueryTerm>& group, std::string& sql,
                           std::vector<std::string>& params);

// Where `term` matches in `text` (already free of highlight marks), as byte spans.
[[nodiscard]] std::vector<ByteSpan> match_term(const QueryTerm& term, std::string_view text,
                                               bool match_case);

// The snippet of a passage around its matched spans, matches between U+E000 and U+E001.
[[nodiscard]] std::string pattern_snippet(std::string_view text, std::vector<ByteSpan> spans);

[[nodiscard]] Result<PatternResult> find_pattern_matches(Library& library, const SearchQuery& query,
                                                         std::size_t limit);
// How the read form finds the newest candidates: by walking the passages newest first, by looking
// every candidate up, or the cheaper of the two for the numbers of candidates and passages.
enum class PatternWalk { chosen, always, never };
// The walk is chosen while it covers fewer than this many passages per candidate it saves a
// look-up of.
inline constexpr double kWalkPerLookup = 8.0;
// The walk is cut into stretches of capture time walked side by side; `stretches`, when not 0,
// sets how many instead of the number of passages.
[[nodiscard]] Result<PatternResult> find_pattern_matches(Readers& readers, const SearchQuery& query,
                                                         std::size_t limit,
                                                         PatternWalk walk = PatternWalk::chosen,
                                                         std::size_t stretches = 0);

// How far the filling of the trigram index has come (0 to 0.99) while it is under way.
[[nodiscard]] Result<std::optional<float>> trigram_backfill_state(Library& library);
[[nodiscard]] Result<std::optional<float>> trigram_backfill_state(db::Connection& conn);

}  // namespace fennu::core
