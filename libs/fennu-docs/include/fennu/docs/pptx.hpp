#pragma once
// A parsed draft as a 16:9 PowerPoint presentation (.pptx), built in memory: a title slide, an
// opening slide, one slide per section and a sources slide, with one blank layout, one master and a
// theme of our own.

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "fennu/docs/draft.hpp"

namespace fennu::docs {

// At most this many blocks are shown on one slide, and sources on the sources slide.
inline constexpr std::size_t kMaxSlideBlocks = 7;
inline constexpr std::size_t kMaxSlideSources = 12;

// The package bytes, or the ZIP writer's error unchanged.
[[nodiscard]] std::expected<std::vector<uint8_t>, DocError> write_pptx(
    const DocDraft& draft, std::string_view sources_heading);

}  // namespace fennu::docs
