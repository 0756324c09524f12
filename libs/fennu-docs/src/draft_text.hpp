#pragma once
// The text rules of the draft parser, apart for tests.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "fennu/docs/draft.hpp"

namespace fennu::docs {

// Splits a line into text and citation runs; numbers of accepted citations are appended to `cited`.
std::vector<DocRun> parse_citations(std::string_view text, std::size_t source_count,
                                    std::vector<uint64_t>& cited);

// The text of a title or heading line: citations dropped, trimmed, at most 300 characters.
std::string clean_heading(std::string_view text);

// The first 300 characters (Unicode scalar values), with no mark added.
std::string first_300_chars(std::string_view text);

}  // namespace fennu::docs
