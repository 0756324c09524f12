/*
 * Works on positions in a transcript: one function finds where the closest group of search hits
 * starts, the other turns a position into a time. Both compute from their arguments alone.
 */
#include "fennu/core/transcript_marks.hpp"

#include <algorithm>
#include <unordered_map>

namespace fennu::core {

// Slides a window over the hits in order of position and returns the start of the shortest one
// that holds every term. Hits (0,1), (10,2), (12,1) give windows of length 10 and then 2, so the
// answer is 10. On a tie the earlier window stays.
std::optional<int64_t> tightest_hit_span(std::span<const TermHit> hits) {
    if (hits.empty()) return std::nullopt;
    std::vector<TermHit> sorted(hits.begin(), hits.end());
    std::sort(sorted.begin(), sorted.end());
    std::unordered_map<int64_t, int> wanted;
    for (const auto& h : sorted) wanted[h.second] = 0;
    const std::size_t k = wanted.size();

    std::unordered_map<int64_t, int> counts;
    std::optional<int64_t> best_len;
    int64_t best_start = sorted.front().first;
    std::size_t left = 0;
    for (std::size_t right = 0; right < sorted.size(); ++right) {
        ++counts[sorted[right].second];
        while (counts.size() == k) {
            const int64_t len = sorted[right].first - sorted[left].first;
            if (!best_len || len < *best_len) {
                best_len = len;
                best_start = sorted[left].first;
            }
            auto it = counts.find(sorted[left].second);
            // A term at zero must leave the map, since its size is the number of distinct terms in
            // the window and ends the loop.
            if (--it->second == 0) counts.erase(it);
            ++left;
        }
    }
    return best_start;
}

std::optional<int64_t> moment_from_marks(std::optional<int64_t> start_ms,
                                         std::optional<std::span<const uint8_t>> marks,
                                         int64_t position) {
    // Marks are 8 bytes each, a position and then a time, both little-endian 32-bit. A table of
    // another shape falls back to start_ms.
    if (!marks || marks->empty() || marks->size() % 8 != 0) return start_ms;
    auto u32 = [&](std::size_t at) {
        const uint8_t* p = marks->data() + at;
        return static_cast<int64_t>(static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
                                    static_cast<uint32_t>(p[2]) << 16 |
                                    static_cast<uint32_t>(p[3]) << 24);
    };
    if (position < u32(0)) return start_ms;
    std::optional<int64_t> moment = start_ms;
    // The last mark at or before the position wins: with marks (0,1000) and (40,5000), position 39
    // gives 1000 and 40 gives 5000.
    for (std::size_t at = 0; at < marks->size(); at += 8) {
        if (u32(at) <= position) moment = u32(at + 4);
    }
    return moment;
}

}  // namespace fennu::core
