#pragma once
// The full scan of the vector copy shared by search by meaning and related memories: slices
// over up to 8 threads, each keeping the best row of every memory.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <limits>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "fennu/core/vector_index.hpp"
#include "meaning/vector_dot.hpp"

namespace fennu::core::vector_scan {

inline constexpr std::size_t kMaxThreads = 8;
inline constexpr std::size_t kMinRowsPerThread = 20'000;

struct Slice {
    std::size_t begin = 0;
    std::size_t end = 0;
    bool operator==(const Slice&) const = default;
};

// Slice 0 is the calling thread's.
std::vector<Slice> plan_slices(std::size_t rows, std::size_t processors);
// Processors the system reports online; 1 when it cannot tell.
std::size_t online_processors();

inline constexpr uint32_t kNoRow = std::numeric_limits<uint32_t>::max();

struct BestRow {
    float score = 0.0f;
    uint32_t row = kNoRow;
};

// A new score wins only over no score or a strictly lower one, so NaN never displaces a kept
// row and equal scores keep the earlier row.
inline void keep_best(BestRow& best, float score, uint32_t row) {
    if (best.row == kNoRow || score > best.score) best = BestRow{score, row};
}

// Runs `scan(begin, end, best)` over every slice (workers for all but the first) and merges the
// per-memory results in slice order. A worker that cannot start is scanned here; a failure in a
// worker is raised here once all are joined.
template <typename ScanSlice>
std::vector<BestRow> scan_best_rows(std::size_t rows, std::size_t memories, ScanSlice&& scan) {
    const auto slices = plan_slices(rows, online_processors());
    std::vector<std::vector<BestRow>> bests(slices.size(), std::vector<BestRow>(memories));
    std::vector<std::exception_ptr> errors(slices.size());
    std::vector<std::thread> workers;
    std::vector<std::size_t> unstarted;
    workers.reserve(slices.size());
    for (std::size_t j = 1; j < slices.size(); ++j) {
        try {
            workers.emplace_back([&, j] {
                try {
                    scan(slices[j].begin, slices[j].end, bests[j]);
                } catch (...) {
                    errors[j] = std::current_exception();
                }
            });
        } catch (const std::system_error&) {
            unstarted.push_back(j);
        }
    }
    try {
        if (!slices.empty()) scan(slices[0].begin, slices[0].end, bests[0]);
        for (std::size_t j : unstarted) scan(slices[j].begin, slices[j].end, bests[j]);
    } catch (...) {
        errors[0] = std::current_exception();
    }
    for (auto& w : workers) w.join();
    for (auto& e : errors)
        if (e) std::rethrow_exception(e);

    std::vector<BestRow> merged(memories);
    for (const auto& best : bests)
        for (std::size_t m = 0; m < memories; ++m)
            if (best[m].row != kNoRow) keep_best(merged[m], best[m].score, best[m].row);
    return merged;
}

// Every memory's best row by its approximate similarity to `query`; rows for which `skip(row)`
// holds take no part.
template <typename Skip>
std::vector<BestRow> best_rows_for_query(const VectorIndex& index, const QuantisedVector& query,
                                         Skip&& skip) {
    const auto prepared = vector_dot::prepare(query.values);
    const auto& rows = index.rows();
    const auto& scales = index.scales();
    const int8_t* values = index.values().data();
    return scan_best_rows(
        rows.size(), index.memory_ids().size(),
        [&](std::size_t begin, std::size_t end, std::vector<BestRow>& out) {
            constexpr std::size_t kBlock = 64;
            int32_t sums[kBlock];
            for (std::size_t b = begin; b < end; b += kBlock) {
                const std::size_t n = std::min(kBlock, end - b);
                vector_dot::dot_rows(prepared, values + b * kVectorWidth, n, sums);
                for (std::size_t i = 0; i < n; ++i) {
                    const VectorRow& row = rows[b + i];
                    if (skip(row)) continue;
                    const float score = (query.scale * static_cast<float>(sums[i])) * scales[b + i];
                    keep_best(out[row.memory_index], score, static_cast<uint32_t>(b + i));
                }
            }
        });
}

}  // namespace fennu::core::vector_scan
