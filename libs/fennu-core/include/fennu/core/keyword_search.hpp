#pragma once
// Keyword search: the memories whose passages hold the words of a plain query, ranked by the
// word index, each with its best passage, a highlighted snippet and, for recordings, the moment
// at which the words are said. The forms taking a Library run on its connection under the library
// lock; those taking Readers run on the read-only connections without it and give the same hits.

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "fennu/core/error.hpp"
#include "fennu/core/fusion.hpp"
#include "fennu/core/keyword_hit.hpp"
#include "fennu/core/library.hpp"
#include "fennu/core/readers.hpp"
#include "fennu/core/settings.hpp"

namespace fennu::core {

// SQL appended to a WHERE clause over `chunks c` that hides passages of switched-off features.
std::string chunk_kind_filter_sql(const FeatureSwitches& switches);

// A search's read on one of the read connections: one snapshot, and the passage filter of the
// switches read in it.
struct SearchRead {
    Readers::Lease lease;
    ReadSnapshot snapshot;
    SharedView view;     // of the snapshot, for the search's other connections
    std::string filter;  // chunk_kind_filter_sql of the switches
};
[[nodiscard]] Result<SearchRead> begin_search_read(Readers& readers);

// The words of a plain query: runs of letters and digits, lower-cased, the first 16.
std::vector<std::string> keyword_words(std::string_view text);
bool is_stop_word(std::string_view word);

// The MATCH texts of the two passes; empty when the pass has no word to search.
std::string all_words_match(const std::vector<std::string>& words);
std::string any_word_match(std::string_view text);

// One pass over the word index: at most `memory_cap` hits, one per memory, best first.
[[nodiscard]] Result<std::vector<KeywordHit>> keyword_search_rows(Library& library,
                                                                  std::string_view match,
                                                                  std::size_t memory_cap, int pass);

// The same on the read connections: the best rows of `ranges` disjoint passage-id ranges, searched
// side by side (0: as many as the library's size and the processors make worthwhile), merged.
[[nodiscard]] Result<std::vector<KeywordHit>> keyword_search_rows(Readers& readers,
                                                                  std::string_view match,
                                                                  std::size_t memory_cap, int pass,
                                                                  std::size_t ranges = 0);
// The larger of 20 and three times the limit.
std::size_t keyword_memory_cap(std::size_t limit);

// The two passes: every word (the last as a prefix); then, only when that finds nothing and no
// search by meaning took part, any word that is not a stop word. Gives the hits of the pass that
// ran last, ready to be merged with the meaning hits; `elapsed` gets the time the passes took.
[[nodiscard]] Result<std::vector<KeywordHit>> keyword_search_passes(
    Library& library, std::string_view text, bool meaning_took_part, std::size_t limit,
    std::chrono::microseconds& elapsed);
[[nodiscard]] Result<std::vector<KeywordHit>> keyword_search_passes(
    Readers& readers, base::Env& env, std::string_view text, bool meaning_took_part,
    std::size_t limit, std::chrono::microseconds& elapsed, std::size_t ranges = 0);

// Both passes, then the merge with the kept meaning hits: the word search that fusion and the
// passage gatherer call.
[[nodiscard]] Result<std::vector<FusedHit>> keyword_search(Library& library, std::string_view text,
                                                           std::span<const MeaningHit> meaning,
                                                           bool meaning_took_part,
                                                           std::size_t limit,
                                                           std::chrono::nanoseconds& elapsed);
[[nodiscard]] Result<std::vector<FusedHit>> keyword_search_on(
    Readers& readers, base::Env& env, std::string_view text, std::span<const MeaningHit> meaning,
    bool meaning_took_part, std::size_t limit, std::chrono::nanoseconds& elapsed);

// The moment of a transcript hit from its highlighted text (matches between U+E000 and U+E001):
// where the shortest stretch holding every distinct matched term starts, looked up in the marks.
std::optional<int64_t> highlighted_moment(std::string_view highlighted,
                                          std::optional<int64_t> start_ms,
                                          std::optional<std::span<const uint8_t>> marks);

}  // namespace fennu::core
