#pragma once
// Cutting a memory's text into passages, and storing a plain passage.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "fennu/base/secret.hpp"
#include "fennu/core/error.hpp"

namespace fennu::core {

class Library;

// Window sizes in characters (Unicode scalar values), not bytes.
inline constexpr std::size_t kLongestPassage = 1200;
inline constexpr std::size_t kEarliestCut = 600;
inline constexpr std::size_t kPassageOverlap = 150;
inline constexpr std::size_t kMostPassages = 2000;

// Cuts a text into overlapping passages, preferring paragraph, then line, then word breaks.
// The position in the list is the passage's ordinal. Passages are plaintext, held as such.
std::vector<base::SecretBuffer> chunk_text(std::string_view text);

// Stores one passage without times; runs inside the caller's transaction.
[[nodiscard]] Result<void> insert_chunk(Library& library, std::string_view memory_id,
                                        std::string_view kind, int64_t ordinal,
                                        std::string_view text);

}  // namespace fennu::core
