#pragma once
// The word index's bm25 score, computed by our own auxiliary functions of the index: the index's
// totals are read once per search instead of once per statement, only the best rows are kept as
// the matches come, passage lengths come from one ordered read of the length table (kept by each
// read connection while the library is unchanged) instead of one lookup per match, and a word in
// most passages is scored in one walk of its passages without a statement step per match. The
// score is the index's own formula, term for term, so the doubles, and with them the order and its
// ties, are the same as the index's ranking.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fennu/core/db.hpp"
#include "fennu/core/error.hpp"

namespace fennu::core::word_rank {

// A passage's score by the word index (lower is better) and its id.
struct RankedRow {
    double score = 0;
    int64_t id = 0;
    auto operator<=>(const RankedRow&) const = default;
};

// What the score takes from the whole index for one match text: the same for every range.
struct Totals {
    std::vector<double> idf;    // per phrase of the match
    std::vector<int64_t> hits;  // passages holding each phrase
    double average_length = 0;
};

// The totals for `match` as the index's bm25 computes them; nullopt when nothing matches.
Result<std::optional<Totals>> totals(db::Connection& conn, std::string_view match);

// The best `count` rows of ids [first, last] by (score, id). `filter` is the kind filter over
// `chunks c` (empty for none). With `dense`, passage lengths are read in one pass over the range.
Result<std::vector<RankedRow>> best_rows(db::Connection& conn, std::string_view match,
                                         const std::string& filter, const Totals& totals,
                                         int64_t first, int64_t last, std::size_t count,
                                         bool dense);

// The same for a match of one phrase over all ids [first, last], without a kind filter, in one
// walk of the phrase's passages: every passage's length is read (or kept) for it.
Result<std::vector<RankedRow>> best_rows_of_phrase(db::Connection& conn, std::string_view match,
                                                   const Totals& totals, int64_t first,
                                                   int64_t last, std::size_t count);

}  // namespace fennu::core::word_rank
