#pragma once
// Text operations between the answer model and the rest of the system.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "fennu/core/passage.hpp"

namespace fennu::core {

// One tidy line of 1 to 500 characters, or none.
std::optional<std::string> clean_one_line(std::string_view text);
// The search line of a follow-up turn from the model's rewrite, with a fallback when unusable.
std::string rewritten_search_line(std::optional<std::string_view> reply,
                                  std::optional<std::string_view> previous_question,
                                  std::string_view question);
// The fresh passages (at most 6) then up to 3 carried ones, one per memory.
std::vector<Passage> dedupe_passages(std::span<const Passage> fresh,
                                     std::span<const Passage> carried);
// 1-based source numbers cited as [n], each once, in order of first citation.
std::vector<uint32_t> cited_source_numbers(std::string_view answer, std::size_t count);

}  // namespace fennu::core
