#pragma once
// Which meaning hits are good enough to show, the second look's say on them, the reciprocal
// rank fusion with the word hits, and the reasons shown with each hit.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "fennu/core/error.hpp"
#include "fennu/core/keyword_hit.hpp"
#include "fennu/core/meaning_search.hpp"

namespace fennu::core {

class Library;

inline constexpr float kMeaningFloor = 0.64f;
inline constexpr float kMeaningMargin = 0.04f;
inline constexpr float kSecondLookRescue = 0.52f;
inline constexpr float kSecondLookFrameFloor = 0.2f;
inline constexpr float kSecondLookFloor = 0.4f;
inline constexpr int kSecondLookFrameKind = 2;
inline constexpr int kFusionRankOffset = 60;
inline constexpr std::size_t kSnippetChars = 240;

struct SecondLookKey {
    std::string memory_id;
    VectorPart part = VectorPart::Text;
    std::optional<int64_t> chunk_id;

    auto operator<=>(const SecondLookKey&) const = default;
};

struct SecondLookScore {
    float score = 0.0f;  // 0 to 1
    int kind = 0;        // of the judged item; kSecondLookFrameKind for a video frame
};

// An absent score records an item that could not be judged.
using SecondLookScores = std::map<SecondLookKey, std::optional<SecondLookScore>>;

struct FusedHit {
    std::string memory_id;
    std::optional<KeywordHit> keyword;
    std::optional<MeaningHit> meaning;
    float score = 0.0f;

    bool operator==(const FusedHit&) const = default;
};

// The word search that ends in the merge below: library, plain query text, the kept meaning
// hits, whether a search by meaning took part, the result limit, and the time its passes took.
using KeywordSearch = std::function<Result<std::vector<FusedHit>>(
    Library&, std::string_view, std::span<const MeaningHit>, bool, std::size_t,
    std::chrono::nanoseconds&)>;

// The meaning hits worth showing, in the order they are to be fused.
[[nodiscard]] std::vector<MeaningHit> keep_meaning_hits(std::span<const MeaningHit> hits,
                                                        const SecondLookScores* second_look);

// Reciprocal rank fusion (k = 60) of the word hits and the kept meaning hits, in final order,
// at most `limit`.
[[nodiscard]] std::vector<FusedHit> merge_keyword_and_meaning_hits(
    std::span<const KeywordHit> keyword, std::span<const MeaningHit> meaning, std::size_t limit);

// The same word search with what it reads already bound.
using BoundKeywordSearch = std::function<Result<std::vector<FusedHit>>(
    std::string_view, std::span<const MeaningHit>, bool, std::size_t, std::chrono::nanoseconds&)>;
// `meaning` is absent when no search by meaning took part.
[[nodiscard]] Result<std::vector<FusedHit>> fuse_word_and_meaning_hits(
    const BoundKeywordSearch& keyword_search, std::string_view query,
    const std::optional<std::vector<MeaningHit>>& meaning, const SecondLookScores* second_look,
    std::size_t limit, std::chrono::nanoseconds& keyword_time);
[[nodiscard]] Result<std::vector<FusedHit>> fuse_word_and_meaning_hits(
    const KeywordSearch& keyword_search, Library& library, std::string_view query,
    const std::optional<std::vector<MeaningHit>>& meaning, const SecondLookScores* second_look,
    std::size_t limit, std::chrono::nanoseconds& keyword_time);

// The start of a transcript or recognised-text passage.
[[nodiscard]] Result<std::optional<int64_t>> chunk_start_ms(Library& library, int64_t chunk_id);

enum class HitReason {
    ExactWords,
    SomeWords,
    TextInImage,
    TextInVideo,
    SaidInRecording,
    HeardInRecording,
    SimilarMeaning,
    LooksSimilar,
    ShownInVideo,
    SimilarItem,
};

// "exact_words", "some_words", ...
std::string_view hit_reason_name(HitReason reason);

struct HitExplanation {
    std::vector<HitReason> reasons;  // a word reason, then a meaning reason, each at most once
    std::optional<int64_t> moment_ms;
    std::optional<std::string> snippet;
};

// Why a fused hit was found, where in a recording, and the text to show with it.
[[nodiscard]] Result<HitExplanation> explain_hit(Library& library, const FusedHit& hit);

}  // namespace fennu::core
