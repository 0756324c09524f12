/*
 * Finds memories similar to a given one by using that memory's own stored vectors as queries. A
 * cheap scan with their sum narrows the field, a second quantised scan picks one row per remaining
 * memory, and exact vectors of those rows give the final score, which is the best match against
 * any one seed. The index guard is held throughout, as row positions link the stages and would
 * lose their meaning if the index changed.
 */
#include "fennu/core/related.hpp"

#include <algorithm>
#include <limits>

#include "fennu/core/library.hpp"
#include "fennu/core/meaning_search.hpp"
#include "fennu/core/vector_index.hpp"
#include "meaning/vector_dot.hpp"
#include "meaning/vector_scan.hpp"

namespace fennu::core {
namespace {

// Starting value for a maximum. It is lowest() and not min(), which for float is the smallest
// positive normal number and would hide negative scores.
constexpr float kLowest = std::numeric_limits<float>::lowest();

}  // namespace

Result<std::vector<RelatedMemory>> related_memories_by_vector(Library& library,
                                                              const EmbeddingRuntime& runtime,
                                                              std::string_view seed_memory_id) {
    auto guard = VectorIndex::lock(library);
    if (auto r = guard->refresh(library.conn(), runtime.model_key(), kSearchRefreshLimit); !r)
        return fail(r.error());
    const VectorIndex& index = *guard;
    const auto& rows = index.rows();
    const auto& scales = index.scales();
    const int8_t* values = index.values().data();

    const auto seed = index.memory_index_of(seed_memory_id);
    // A memory the index doesn't know gives an empty list, not an error; the same holds below when
    // it has no usable vectors.
    if (!seed) return {};

    // Seeds: pictures and frames first (by position), then passages by chunk id.
    std::vector<std::size_t> seed_rows;
    for (std::size_t r = 0; r < rows.size(); ++r)
        if (rows[r].memory_index == *seed && rows[r].chunk_class != ChunkClass::Title)
            seed_rows.push_back(r);
    if (seed_rows.empty()) return {};
    std::stable_sort(seed_rows.begin(), seed_rows.end(), [&](std::size_t a, std::size_t b) {
        return rows[a].chunk_id < rows[b].chunk_id;  // nullopt sorts first
    });
    // Cutting after the sort means rows without a chunk id are the last to be lost when a memory
    // has too many vectors.
    if (seed_rows.size() > kMaxSeedVectors) seed_rows.resize(kMaxSeedVectors);

    std::vector<int64_t> seed_ids;
    for (std::size_t r : seed_rows) seed_ids.push_back(rows[r].embedding_id);
    auto seed_exact = load_exact_vectors(library.conn(), seed_ids);
    if (!seed_exact) return fail(seed_exact.error());
    std::vector<ExactVector> seeds;
    // Walking seed_ids, not the map, keeps the seeds in their sorted order and passes over ids
    // that were not found.
    for (int64_t id : seed_ids)
        if (auto it = seed_exact->find(id); it != seed_exact->end()) seeds.push_back(it->second);
    if (seeds.empty()) return {};

    const std::size_t memories = index.memory_ids().size();

    // First scan: one pass with the sum of the seeds finds the candidates (their order does not
    // matter: they are only marked).
    std::array<float, kVectorWidth> sum{};
    // A dot product with the sum equals the sum of the dot products with each seed, so one pass
    // ranks rows by their total similarity to all seeds.
    for (const auto& v : seeds)
        for (std::size_t i = 0; i < kVectorWidth; ++i) sum[i] += v[i];
    auto first = vector_scan::best_memories(
        library.scan_workers(), vector_scan::view_of(index), quantise_vector(sum),
        [&](const VectorRow& row) {
            // Returning true skips the row: the seed memory must not be found as related to
            // itself, and titles don't count on either side.
            return row.memory_index == *seed || row.chunk_class == ChunkClass::Title;
        },
        kMaxRelatedCandidates);

    // Second scan: each candidate's best row against the nearest single seed.
    std::vector<uint8_t> marked(memories, 0);
    for (const auto& c : first) marked[c.memory] = 1;
    std::vector<QuantisedVector> seed_q;
    std::vector<vector_dot::PreparedQuery> seed_prepared;
    for (const auto& v : seeds) {
        seed_q.push_back(quantise_vector(v));
        seed_prepared.push_back(vector_dot::prepare(seed_q.back().values));
    }
    auto second = vector_scan::scan_best_rows(
        library.scan_workers(), rows.size(), memories,
        [&](std::size_t begin, std::size_t end, std::vector<vector_scan::BestRow>& out) {
            for (std::size_t r = begin; r < end; ++r) {
                const VectorRow& row = rows[r];
                // The seed memory needs no test of its own here, since the first scan skipped its
                // rows and it was therefore never marked.
                if (!marked[row.memory_index] || row.chunk_class == ChunkClass::Title) continue;
                float score = kLowest;
                for (std::size_t s = 0; s < seeds.size(); ++s) {
                    int32_t dot = 0;
                    // Row r's values start at r * kVectorWidth in one flat array; the 1 asks for a
                    // single row.
                    vector_dot::dot_rows(seed_prepared[s], values + r * kVectorWidth, 1, &dot);
                    // The integer dot product is turned back into an approximate real one by both
                    // scales, the seed's and the row's. Without them, scores of different rows
                    // could not be compared.
                    const float v = (seed_q[s].scale * static_cast<float>(dot)) * scales[r];
                    if (v > score) score = v;  // NaN never wins
                }
                vector_scan::keep_best(out[row.memory_index], score, static_cast<uint32_t>(r));
            }
        });

    std::vector<uint32_t> kept;  // row positions, in ascending memory index
    for (std::size_t m = 0; m < memories; ++m)
        if (second[m].row != vector_scan::kNoRow) kept.push_back(second[m].row);
    std::vector<int64_t> kept_ids;
    for (uint32_t r : kept) kept_ids.push_back(rows[r].embedding_id);
    auto exact = vector_scan::load_exact_vectors_on_reader(library, kept_ids);
    if (!exact) return fail(exact.error());

    std::vector<RelatedMemory> result;
    for (uint32_t r : kept) {
        auto it = exact->find(rows[r].embedding_id);
        if (it == exact->end()) continue;
        float score = kLowest;
        for (const auto& s : seeds) {
            const float v = exact_dot(s, it->second);
            if (v > score) score = v;
        }
        // A score still at kLowest means no seed gave a usable number, for example because every
        // product was NaN, so the memory is left out.
        if (score > kLowest)
            result.push_back(RelatedMemory{index.memory_ids()[rows[r].memory_index], score});
    }
    // Equal scores stay in ascending memory index, the order in which kept was filled, so ties
    // come out the same way each time for the same index.
    std::stable_sort(result.begin(), result.end(), [](const auto& a, const auto& b) {
        return total_order_key(a.score) > total_order_key(b.score);
    });
    return result;
}

}  // namespace fennu::core
