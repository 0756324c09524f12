#pragma once
// Search hits turned into what the rest of the system shows, quotes and cites: memory
// summaries, the numbered source passages of an answer, and the second look's material.
// Callers hold the library lock, but for the answer's word step.

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "fennu/core/error.hpp"
#include "fennu/core/library.hpp"
#include "fennu/core/meaning_search.hpp"
#include "fennu/core/passage.hpp"
#include "fennu/core/query.hpp"
#include "fennu/core/source_type.hpp"
#include "fennu/core/stored_file.hpp"
#include "fennu/core/vector_index.hpp"

namespace fennu::core {

struct MemorySummary {
    std::string id;
    SourceType source_type = SourceType::Document;
    std::optional<std::string> title;
    std::optional<std::string> application;
    int64_t captured_at = 0;
    std::optional<int64_t> taken_at;
    std::optional<std::string> place;

    bool operator==(const MemorySummary&) const = default;
};

inline constexpr float kPassageMeaningFloor = 0.64f;
inline constexpr float kPassageMeaningMargin = 0.1f;
inline constexpr std::size_t kPassageHits = 6;
inline constexpr std::size_t kPassageChars = 900;

// How passage labels name a kind: "photo" for an image, "voice note", "recording", ...
std::string_view kind_word(SourceType type);
// "Title (kind, YYYY-MM-DD[, place])", "untitled" without a title; dated by taken_at first.
std::string passage_label(const MemorySummary& summary);
// A passage's text: its first 900 characters, or a sentence about what the item shows.
std::string passage_text(const std::optional<std::string>& chunk_text, SourceType type);
// The meaning hits good enough to quote: at least 0.64 and within 0.1 of the best.
std::vector<MeaningHit> passage_meaning_hits(std::span<const MeaningHit> hits);

// One summary per id that still names a memory of a known kind, in the order of `ids`.
[[nodiscard]] Result<std::vector<MemorySummary>> load_memory_summaries(
    Library& library, std::span<const std::string> ids);
[[nodiscard]] Result<std::optional<std::string>> chunk_text_by_id(Library& library,
                                                                  int64_t chunk_id);
// The numbered sources of an answer: at most six, best first.
[[nodiscard]] Result<std::vector<Passage>> gather_answer_passages(
    Library& library, const std::optional<QueryVector>& query_vector, std::string_view search_text,
    const std::optional<SearchQuery>& pattern_query);

// The same in three steps, so that the caller lets the library lock go for the word search, which
// reads on the library's read-only connections: the meaning step and the last step read the
// library under the lock, the word step needs no lock.
struct AnswerSearch {
    std::shared_ptr<Readers> readers;
    base::Env* env = nullptr;
    std::vector<MeaningHit> meaning;
    bool meaning_ran = false;
};
struct AnswerHit {
    std::string memory_id;
    std::optional<int64_t> chunk_id;
};
[[nodiscard]] Result<AnswerSearch> begin_answer_search(
    Library& library, const std::optional<QueryVector>& query_vector, std::string_view search_text,
    bool by_pattern);
[[nodiscard]] Result<std::vector<AnswerHit>> answer_word_hits(
    const AnswerSearch& search, std::string_view search_text,
    const std::optional<SearchQuery>& pattern_query);
[[nodiscard]] Result<std::vector<Passage>> answer_passages_of(Library& library,
                                                              std::span<const AnswerHit> hits);

struct SecondLookMaterial {
    struct Text {
        std::string text;
        std::optional<std::string> title;
        bool sound = false;
    };
    struct Picture {
        std::string content_hash;
        std::optional<std::string> ocr_text;
        std::shared_ptr<StoredFile> original;
        std::shared_ptr<ImageConverter> converter;
    };
    struct Nothing {};
    std::variant<Text, Picture, Nothing> value;
};

struct SecondLookItem {
    std::optional<int64_t> chunk_id;
    std::string memory_id;
    VectorPart part = VectorPart::Text;
    SecondLookMaterial material;
};

inline constexpr std::size_t kSecondLookOcrBytes = 8192;

// What the second look reads for each meaning hit; frame hits and text hits without a passage
// give no entry.
[[nodiscard]] Result<std::vector<SecondLookItem>> second_look_material(
    Library& library, std::span<const MeaningHit> hits);

}  // namespace fennu::core
