#pragma once
// The small types that name a document job and travel between the page and the native side.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace fennu::docs {

enum class DocKindTag : uint8_t { Brief = 0, Slides = 1, ShortSlides = 2 };

inline constexpr uint8_t kMaxSlides = 8;

// Slide counts are used only within 1..8.
constexpr uint8_t clamp_slide_count(uint8_t count) {
    return count < 1 ? 1 : (count > kMaxSlides ? kMaxSlides : count);
}

// JSON: {"kind":"brief"}, {"kind":"slides","count":n} (n an unsigned 8-bit number, required),
// {"kind":"shortSlides"}.
struct DocKind {
    DocKindTag tag = DocKindTag::Brief;
    uint8_t count = 0;  // meaningful for slides only

    static DocKind brief() { return {DocKindTag::Brief, 0}; }
    static DocKind slides(uint8_t count) { return {DocKindTag::Slides, count}; }
    static DocKind short_slides() { return {DocKindTag::ShortSlides, 0}; }

    DocKind clamped() const { return {tag, clamp_slide_count(count)}; }
    bool is_slides() const { return tag != DocKindTag::Brief; }
    bool operator==(const DocKind&) const = default;
};

[[nodiscard]] std::optional<DocKind> doc_kind_from_json(const nlohmann::json& value);
nlohmann::json doc_kind_to_json(DocKind kind);

enum class DocFormat : uint8_t { Office, Pdf };

// A missing (null) value counts as office; anything but "office" or "pdf" does not decode.
[[nodiscard]] std::optional<DocFormat> doc_format_from_json(const nlohmann::json* value);

inline constexpr std::size_t kMaxLabelChars = 100;

// Texts the page supplies in its own language.
struct DocLabels {
    std::string sources;  // heading of the source list inside the document
    std::string name;     // file name proposed when the material has no usable question

    // Each label holds at most 100 characters.
    bool within_limits() const;
};

// Both keys are required and must be texts.
[[nodiscard]] std::optional<DocLabels> doc_labels_from_json(const nlohmann::json& value);

enum class DocPhase : uint8_t { Writing = 0, Done = 1, Failed = 2, Cancelled = 3 };

std::string_view doc_phase_word(DocPhase phase);

}  // namespace fennu::docs
