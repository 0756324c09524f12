#pragma once
// Search by meaning: the nearest memories to a search text's vector.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fennu/core/error.hpp"
#include "fennu/core/vector_index.hpp"

namespace fennu::core {

class Library;

// A search text's vector as the query-vector path hands it over.
struct QueryVector {
    std::string model_key;
    std::vector<float> values;
    // Computed just now, not yet in the copy's recent-query ring.
    bool fresh = false;
};

// A memory's best vector row and its exact similarity to the query.
struct MeaningHit {
    std::optional<int64_t> chunk_id;
    std::optional<int64_t> start_ms;
    std::string memory_id;
    float score = 0.0f;
    VectorPart part = VectorPart::Text;

    bool operator==(const MeaningHit&) const = default;
};

// The search command's timing record; its other stages add their own fields.
struct SearchTimings {
    uint64_t vectors = 0;                     // rows the scan covered
    std::chrono::nanoseconds vector_scan{0};  // the whole of search_by_meaning
};

// At most k hits, best first. The caller holds the library lock; the copy's lock is taken here.
[[nodiscard]] Result<std::vector<MeaningHit>> search_by_meaning(Library& library,
                                                                const QueryVector& query,
                                                                std::string_view search_text,
                                                                std::size_t k,
                                                                SearchTimings& timings);

// Orders floats as IEEE 754 totalOrder does (-NaN < -inf < ... < -0 < +0 < ... < +inf < NaN).
[[nodiscard]] int32_t total_order_key(float value);

}  // namespace fennu::core
