#pragma once

#include <array>
#include <optional>
#include <string_view>

namespace fennu::core {

// The kind of a memory, in its stored order.
enum class SourceType { Document, Image, Audio, Screenshot, VoiceNote, Video };

inline constexpr std::array<SourceType, 6> kSourceTypes = {
    SourceType::Document,   SourceType::Image,     SourceType::Audio,
    SourceType::Screenshot, SourceType::VoiceNote, SourceType::Video};

std::string_view to_text(SourceType type);
// A stored text outside the set reads as no type.
std::optional<SourceType> source_type_from_text(std::string_view text);

}  // namespace fennu::core
