/*
 * Converts document jobs, formats, labels and phases between JSON and the small enums and structs.
 * The parsers throw nothing on a wrong shape but return an empty optional, so the caller has to
 * check it. They test types and not limits: slide counts and label lengths pass through as given,
 * and clamped() and within_limits() are separate steps for the caller.
 */
#include "fennu/docs/doc_kind.hpp"

#include <nlohmann/json.hpp>

#include "fennu/base/utf8.hpp"

namespace fennu::docs {

std::optional<DocKind> doc_kind_from_json(const nlohmann::json& value) {
    if (!value.is_object()) return std::nullopt;
    auto tag = value.find("kind");
    if (tag == value.end() || !tag->is_string()) return std::nullopt;
    // get_ref throws when the value is not a string, so the is_string test above has to come
    // first.
    const auto& word = tag->get_ref<const std::string&>();
    if (word == "brief") return DocKind::brief();
    if (word == "shortSlides") return DocKind::short_slides();
    if (word != "slides") return std::nullopt;
    auto count = value.find("count");
    // -1, 2.5 and "4" all fail this test, because only a non-negative integer is held as unsigned.
    if (count == value.end() || !count->is_number_unsigned()) return std::nullopt;
    const auto n = count->get<uint64_t>();
    // The range test precedes the cast, which would turn 256 into 0. A count of 0 or 200 is
    // accepted here and stays unclamped.
    if (n > 255) return std::nullopt;
    return DocKind::slides(static_cast<uint8_t>(n));
}

nlohmann::json doc_kind_to_json(DocKind kind) {
    switch (kind.tag) {
        case DocKindTag::Slides:
            return {{"kind", "slides"}, {"count", kind.count}};
        case DocKindTag::ShortSlides:
            return {{"kind", "shortSlides"}};
        case DocKindTag::Brief:
            break;
    }
    // Also reached by a tag value outside the enum.
    return {{"kind", "brief"}};
}

std::optional<DocFormat> doc_format_from_json(const nlohmann::json* value) {
    if (value == nullptr || value->is_null()) return DocFormat::Office;
    if (!value->is_string()) return std::nullopt;
    const auto& word = value->get_ref<const std::string&>();
    if (word == "office") return DocFormat::Office;
    if (word == "pdf") return DocFormat::Pdf;
    return std::nullopt;
}

bool DocLabels::within_limits() const {
    // The limit counts characters, not bytes: 100 two-byte letters pass with 200 bytes.
    return base::utf8::count_chars(sources) <= kMaxLabelChars &&
           base::utf8::count_chars(name) <= kMaxLabelChars;
}

std::optional<DocLabels> doc_labels_from_json(const nlohmann::json& value) {
    if (!value.is_object()) return std::nullopt;
    auto sources = value.find("sources");
    auto name = value.find("name");
    if (sources == value.end() || name == value.end() || !sources->is_string() ||
        !name->is_string()) {
        return std::nullopt;
    }
    return DocLabels{sources->get<std::string>(), name->get<std::string>()};
}

std::string_view doc_phase_word(DocPhase phase) {
    switch (phase) {
        case DocPhase::Writing:
            return "writing";
        case DocPhase::Done:
            return "done";
        case DocPhase::Failed:
            return "failed";
        case DocPhase::Cancelled:
            return "cancelled";
    }
    return "failed";
}

}  // namespace fennu::docs
