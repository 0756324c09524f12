/*
 * Maps source types to names and back; the way back searches with the way there, so both share one
 * set of names.
 */
#include "fennu/core/source_type.hpp"

namespace fennu::core {

std::string_view to_text(SourceType type) {
    switch (type) {
        case SourceType::Document:
            return "document";
        case SourceType::Image:
            return "image";
        case SourceType::Audio:
            return "audio";
        case SourceType::Screenshot:
            return "screenshot";
        case SourceType::VoiceNote:
            return "voice_note";
        case SourceType::Video:
            return "video";
    }
    // Reached only by a value outside the cases above, which then reads as a document.
    return "document";
}

std::optional<SourceType> source_type_from_text(std::string_view text) {
    for (SourceType t : kSourceTypes)
        if (to_text(t) == text) return t;
    return std::nullopt;
}

}  // namespace fennu::core
