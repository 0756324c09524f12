#pragma once
// Drafts shared by the writer tests and the fixture writer for the outside readers.

#include <string>
#include <string_view>
#include <vector>

#include "fennu/docs/draft.hpp"

namespace fennu::docs::testing {

inline constexpr const char* kSourcesHeading = "Sources";

// A brief with an escaped title, bullets around a paragraph, numbered bullets, a Hebrew section and
// three cited sources.
DocDraft brief_fixture();

// Slides: an opening sentence, a section of nine bullets (seven shown), a section with an empty
// heading, an Arabic section and three sources.
DocDraft slides_fixture();

// A block from runs given as text or "[n]" citations.
DocBlock block(bool bullet, const std::vector<std::string>& runs);

// How often `needle` occurs in `text` (overlapping occurrences count).
std::size_t count_of(std::string_view text, std::string_view needle);

}  // namespace fennu::docs::testing
