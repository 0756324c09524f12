#pragma once
// The model's document draft: a small line-based markup parsed into a format-neutral tree that the
// DOCX, PPTX and print-page writers render.

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "fennu/docs/error.hpp"

#include "fennu/docs/doc_kind.hpp"

namespace fennu::docs {

// A piece of text, or a citation of numbered source `source` (1-based).
struct DocRun {
    enum class Kind : uint8_t { Text, Citation };

    Kind kind = Kind::Text;
    std::string text;
    uint64_t source = 0;

    static DocRun text_run(std::string text) { return {Kind::Text, std::move(text), 0}; }
    static DocRun citation(uint64_t source) { return {Kind::Citation, {}, source}; }
    bool is_citation() const { return kind == Kind::Citation; }
    bool operator==(const DocRun&) const = default;
};

struct DocBlock {
    bool bullet = false;
    std::vector<DocRun> runs;
    bool operator==(const DocBlock&) const = default;
};

struct DocSection {
    std::string heading;
    std::vector<DocBlock> blocks;
    bool operator==(const DocSection&) const = default;
};

struct DocSource {
    uint64_t number = 0;
    std::string title;
    bool operator==(const DocSource&) const = default;
};

inline constexpr std::size_t kMaxSections = 20;
inline constexpr std::size_t kMaxBlocks = 30;
inline constexpr std::size_t kMaxTitleChars = 300;

struct DocDraft {
    std::string title;
    std::vector<DocBlock> opening;
    std::vector<DocSection> sections;
    // Cited sources in ascending number order (every source when nothing is cited).
    std::vector<DocSource> sources;
    DocKindTag kind = DocKindTag::Brief;
    uint8_t slide_count = 0;

    // The user's words: every text is overwritten with zeros when the draft is released.
    ~DocDraft();

    bool slides() const { return kind != DocKindTag::Brief; }
};

[[nodiscard]] std::expected<DocDraft, DocError> parse_draft(
    DocKindTag kind, uint8_t slide_count, std::string_view draft,
    std::span<const std::string> source_titles, std::string_view fallback_title);

}  // namespace fennu::docs
