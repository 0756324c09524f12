#pragma once
// Related memories: the memories closest in meaning to one memory, by its stored vectors alone.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "fennu/core/embedding_runtime.hpp"
#include "fennu/core/error.hpp"

namespace fennu::core {

class Library;

inline constexpr std::size_t kMaxSeedVectors = 16;
inline constexpr std::size_t kMaxRelatedCandidates = 200;

struct RelatedMemory {
    std::string memory_id;
    float score = 0.0f;  // the best exact cosine between a seed vector and the memory's row

    bool operator==(const RelatedMemory&) const = default;
};

// Best first, at most 200, never the seed; empty when there is nothing to relate. The caller
// holds the library lock.
[[nodiscard]] Result<std::vector<RelatedMemory>> related_memories_by_vector(
    Library& library, const EmbeddingRuntime& runtime, std::string_view seed_memory_id);

}  // namespace fennu::core
