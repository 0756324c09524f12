/*
 * Ranks stored rows against a query vector in two stages. Quantised vectors in a locked index
 * first yield a generous list of candidates, then exact vectors loaded for those alone give the
 * final scores and order. Feature switches decide beforehand which rows may compete. The index
 * lock is held until the return, because the hits are built from references into its rows.
 */
#include "fennu/core/meaning_search.hpp"

#include <algorithm>
#include <bit>

#include "fennu/core/library.hpp"
#include "fennu/core/settings.hpp"
#include "meaning/vector_scan.hpp"

namespace fennu::core {

int32_t total_order_key(float value) {
    const auto bits = std::bit_cast<int32_t>(value);
    return bits ^ static_cast<int32_t>(static_cast<uint32_t>(bits >> 31) >> 1);
}

namespace {

// True leaves the row out of the scan. A text row needs Meaning on as well as the switch of its
// own chunk class; any other row depends on Visual alone.
bool row_is_off(const VectorRow& row, const FeatureSwitches& features) {
    if (row.part != VectorPart::Text) return features.is_off(Feature::Visual);
    if (features.is_off(Feature::Meaning)) return true;
    switch (row.chunk_class) {
        case ChunkClass::Ocr:
            return features.is_off(Feature::ImageText);
        case ChunkClass::Transcript:
            return features.is_off(Feature::Speech);
        case ChunkClass::Sound:
            return features.is_off(Feature::Sounds);
        case ChunkClass::Place:
            return features.is_off(Feature::Places);
        default:
            return false;
    }
}

}  // namespace

Result<std::vector<MeaningHit>> search_by_meaning(Library& library, const QueryVector& query,
                                                  std::string_view search_text, std::size_t k,
                                                  SearchTimings& timings) {
    const auto started = library.env().monotonic_now();
    auto features = load_feature_switches(library);
    if (!features) return fail(features.error());
    if (features->is_off(Feature::Meaning) && features->is_off(Feature::Visual)) return {};

    auto guard = VectorIndex::lock(library);
    if (auto r = guard->refresh(library.conn(), query.model_key, kSearchRefreshLimit); !r)
        return fail(r.error());
    if (query.fresh) guard->remember(query.model_key, search_text, query.values);
    const VectorIndex& index = *guard;
    timings.vectors = index.rows().size();

    const QuantisedVector q = quantise_vector(query.values);
    const auto& rows = index.rows();
    // Quantised scores can misplace close neighbours, so more than k are taken for exact scoring:
    // k = 10 asks for 50, k = 100 for 200.
    const std::size_t kk = std::max(2 * k, k + 40);
    const auto candidates = vector_scan::best_memories(
        library.scan_workers(), vector_scan::view_of(index), q,
        [&](const VectorRow& row) { return row_is_off(row, *features); }, kk);

    std::vector<int64_t> ids;
    ids.reserve(candidates.size());
    for (const auto& c : candidates) ids.push_back(rows[c.row].embedding_id);
    auto exact = vector_scan::load_exact_vectors_on_reader(library, ids);
    if (!exact) return fail(exact.error());

    std::vector<MeaningHit> hits;
    for (const auto& c : candidates) {
        const VectorRow& row = rows[c.row];
        auto it = exact->find(row.embedding_id);
        // A candidate without an exact vector is dropped, so fewer than k hits may come back.
        if (it == exact->end()) continue;
        hits.push_back(MeaningHit{row.chunk_id, row.start_ms, index.memory_ids()[row.memory_index],
                                  exact_dot(query.values, it->second), row.part});
    }
    std::stable_sort(hits.begin(), hits.end(), [](const MeaningHit& a, const MeaningHit& b) {
        return total_order_key(a.score) > total_order_key(b.score);
    });
    if (hits.size() > k) hits.resize(k);
    timings.vector_scan = library.env().monotonic_now() - started;
    return hits;
}

}  // namespace fennu::core
