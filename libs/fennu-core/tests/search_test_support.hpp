#pragma once
// Memories and passages written straight into a test library, as import would leave them.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "fennu/core/library.hpp"

namespace fennu::core::testing {

void add_memory(Library& lib, std::string_view id, int64_t captured_at,
                std::optional<std::string> place = std::nullopt);

// Gives the new chunk's id.
int64_t add_chunk(Library& lib, std::string_view memory_id, std::string_view kind,
                  std::string_view text, std::optional<int64_t> start_ms = std::nullopt,
                  std::optional<std::vector<uint8_t>> marks = std::nullopt);

// Pairs of (character offset, milliseconds) as little-endian u32 pairs.
std::vector<uint8_t> marks_blob(const std::vector<std::pair<uint32_t, uint32_t>>& pairs);

}  // namespace fennu::core::testing
