/*
 * Finds the memories whose rows score best against a quantised query, spreading the rows over
 * worker threads. best_rows_for_query() is the plain path and keeps one best row per memory;
 * best_memories() is the pruned path, where each thread fills a TopMemories and they share a
 * rising score bound. The pruned path returns to the plain one when NaN scores can occur. Both end
 * in select_in_memory_order(), so results come out by memory index and not by score.
 */
#include "meaning/vector_scan.hpp"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <cmath>
#include <optional>

#include "fennu/core/library.hpp"
#include "fennu/core/meaning_search.hpp"

namespace fennu::core::vector_scan {

// Rounds the share up, so there are never more slices than threads: 10 rows over 4 threads give a
// share of 3. The minimum then widens small shares, leaving fewer slices, and zero rows give none.
std::vector<Slice> plan_slices(std::size_t rows, std::size_t processors) {
    const std::size_t t = std::clamp<std::size_t>(processors, 1, kMaxThreads);
    const std::size_t chunk = std::max((rows + t - 1) / t, kMinRowsPerThread);
    std::vector<Slice> slices;
    for (std::size_t begin = 0; begin < rows; begin += chunk)
        slices.push_back(Slice{begin, std::min(begin + chunk, rows)});
    return slices;
}

std::size_t online_processors() {
    const long n = ::sysconf(_SC_NPROCESSORS_ONLN);
    // sysconf() returns -1 on failure, which falls back to a single processor.
    return n > 0 ? static_cast<std::size_t>(n) : 1;
}

// Each job writes only its own vector, so no lock is needed; the cost is one entry per memory for
// each slice. The merge reads the vectors straight after run(), which therefore has to return only
// when all jobs are done.
std::vector<BestRow> scan_best_rows(ScanWorkers& workers, std::size_t rows, std::size_t memories,
                                    const ScanSlice& scan) {
    const auto slices = plan_slices(rows, online_processors());
    std::vector<std::vector<BestRow>> bests(slices.size());
    workers.run(slices.size(), [&](std::size_t j) {
        bests[j].resize(memories);
        scan(slices[j].begin, slices[j].end, bests[j]);
    });
    std::vector<BestRow> merged(memories);
    // Slices are merged in ascending row order, and memories a slice did not meet are passed over.
    for (const auto& best : bests)
        for (std::size_t m = 0; m < memories; ++m)
            if (best[m].row != kNoRow) keep_best(merged[m], best[m].score, best[m].row);
    return merged;
}

RowsView view_of(const VectorIndex& index) {
    return RowsView{index.rows(), index.values(), index.scales(), index.memory_ids().size()};
}

std::vector<BestRow> best_rows_for_query(ScanWorkers& workers, const RowsView& index,
                                         const QuantisedVector& query, const SkipRow& skip) {
    const auto prepared = vector_dot::prepare(query.values);
    const auto dot = vector_dot::fastest();
    const auto& rows = index.rows;
    const auto& scales = index.scales;
    const int8_t* values = index.values.data();
    return scan_best_rows(
        workers, rows.size(), index.memories,
        [&](std::size_t begin, std::size_t end, std::vector<BestRow>& out) {
            constexpr std::size_t kBlock = 64;
            int32_t sums[kBlock];
            for (std::size_t b = begin; b < end; b += kBlock) {
                const std::size_t n = std::min(kBlock, end - b);
                // The offset uses kVectorWidth while the kernel steps by kWidth, so the two must
                // be equal. The last block of a slice may be shorter than 64 rows.
                dot(prepared, values + b * kVectorWidth, n, sums);
                for (std::size_t i = 0; i < n; ++i) {
                    const VectorRow& row = rows[b + i];
                    if (skip(row)) continue;
                    const float score = (query.scale * static_cast<float>(sums[i])) * scales[b + i];
                    keep_best(out[row.memory_index], score, static_cast<uint32_t>(b + i));
                }
            }
        });
}

// Splits the ids over several reader connections, one per part, so no connection is shared between
// threads. Few ids give a single part.
Result<ExactVectors> load_exact_vectors_on_reader(Library& library,
                                                  std::span<const int64_t> embedding_ids) {
    const std::size_t wanted = std::clamp<std::size_t>(
        std::min(embedding_ids.size() / kExactReadsPerPart, online_processors()), 1,
        kMaxExactReadParts);
    std::vector<Readers::Lease> leases;
    for (std::size_t i = 0; i < wanted; ++i) {
        auto lease = library.readers()->take();
        // Running out of readers is not an error: the work is split over those obtained, or done
        // on the library's own connection if there are none.
        if (!lease) break;
        leases.push_back(std::move(*lease));
    }
    if (leases.empty()) return load_exact_vectors(library.conn(), embedding_ids);
    const std::size_t parts = leases.size();
    auto part = [&](std::size_t i) {
        // Computing both ends from the same formula leaves no gap or overlap: 10 ids in 3 parts
        // give 0 to 3, 3 to 6 and 6 to 10.
        const std::size_t from = embedding_ids.size() * i / parts;
        return embedding_ids.subspan(from, embedding_ids.size() * (i + 1) / parts - from);
    };
    std::vector<Result<ExactVectors>> got(parts, ExactVectors{});
    library.scan_workers().run(
        parts, [&](std::size_t i) { got[i] = load_exact_vectors(leases[i].conn(), part(i)); });
    ExactVectors out;
    for (auto& g : got) {
        if (!g) return fail(g.error());
        out.merge(*g);
    }
    return out;
}

// Higher scores come first, and equal ones go by lower memory index. Comparing integer keys keeps
// this a strict ordering even for NaN, which nth_element needs; a plain float comparison would
// not.
bool ranks_before(const Candidate& a, const Candidate& b) {
    const int32_t ka = total_order_key(a.score);
    const int32_t kb = total_order_key(b.score);
    return ka > kb || (ka == kb && a.memory < b.memory);
}

namespace {

std::vector<Candidate> select_in_memory_order(std::vector<Candidate> candidates,
                                              std::size_t count) {
    // nth_element moves the best `count` to the front in no particular order, which is enough
    // because the sort below reorders them by memory.
    if (candidates.size() > count) {
        std::nth_element(candidates.begin(),
                         candidates.begin() + static_cast<std::ptrdiff_t>(count), candidates.end(),
                         ranks_before);
        candidates.resize(count);
    }
    std::sort(candidates.begin(), candidates.end(),
              [](const Candidate& a, const Candidate& b) { return a.memory < b.memory; });
    return candidates;
}

}  // namespace

std::vector<Candidate> best_memories_from_rows(std::span<const BestRow> best, std::size_t count) {
    std::vector<Candidate> candidates;
    for (std::size_t m = 0; m < best.size(); ++m)
        if (best[m].row != kNoRow)
            candidates.push_back(Candidate{best[m].score, static_cast<uint32_t>(m), best[m].row});
    return select_in_memory_order(std::move(candidates), count);
}

std::vector<Candidate> best_memories(ScanWorkers& workers, const RowsView& index,
                                     const QuantisedVector& query, const SkipRow& skip,
                                     std::size_t count) {
    const auto& rows = index.rows;
    if (count == 0 || rows.empty()) return {};
    // A NaN score would keep its memory's place whatever follows: the plain path keeps that rule.
    auto plain = [&] {
        return best_memories_from_rows(best_rows_for_query(workers, index, query, skip), count);
    };
    // An infinite query scale times a zero sum is NaN, so the pruned path is not tried.
    if (!std::isfinite(query.scale)) return plain();

    const auto prepared = vector_dot::prepare(query.values);
    const auto dot = vector_dot::fastest();
    const float* scales = index.scales.data();
    const int8_t* values = index.values.data();
    const std::size_t total = rows.size();
    // Only the number of slices is used, as the thread count; the rows themselves are handed out
    // in blocks.
    const std::size_t parts = plan_slices(total, online_processors()).size();

    // Threads take blocks in turn, so one held up by a busy machine leaves its share to the
    // others; each visits its rows in ascending position.
    constexpr std::size_t kBlockRows = 4096;
    constexpr std::size_t kBatch = 64;
    alignas(64) std::atomic<std::size_t> next{0};  // a cache line of its own: all threads bump it
    std::vector<TopMemories> tops(parts, TopMemories(count));
    // Bytes rather than vector<bool>, whose elements share storage, so that threads can each write
    // their own entry.
    std::vector<uint8_t> saw_nan(parts, 0);
    // A thread's full list shows `count` memories scoring at least its lowest entry, so a row
    // below that can be no one's candidate: the threads share the highest such bound.
    alignas(64) std::atomic<float> bound{-std::numeric_limits<float>::infinity()};
    workers.run(parts, [&](std::size_t part) {
        TopMemories& top = tops[part];
        // The higher of the thread's own threshold and the shared bound. A stale read of the bound
        // can only be too low, which lets extra rows through but loses none, so relaxed ordering
        // is enough.
        auto limit = [&] {
            return std::max(top.threshold(), bound.load(std::memory_order_relaxed));
        };
        alignas(64) int32_t sums[kBatch];
        alignas(64) float scores[kBatch];
        while (true) {
            // The counter only hands out distinct ranges and publishes no other data. It runs past
            // the total at the end, once for each thread, and that is how they stop.
            const std::size_t begin = next.fetch_add(kBlockRows, std::memory_order_relaxed);
            if (begin >= total) break;
            const std::size_t end = std::min(total, begin + kBlockRows);
            for (std::size_t b = begin; b < end; b += kBatch) {
                const std::size_t n = std::min(kBatch, end - b);
                dot(prepared, values + b * kVectorWidth, n, sums);
                uint64_t above =
                    vector_dot::scores_from(sums, n, query.scale, scales + b, limit(), scores);
                // The threshold only rises as rows are offered: recheck each one.
                for (; above != 0; above &= above - 1) {
                    const std::size_t i = static_cast<std::size_t>(std::countr_zero(above));
                    const float score = scores[i];
                    // Strictly below only: a row that equals the bound may still win through a
                    // lower memory index. NaN also passes and is caught further down.
                    if (score < limit()) continue;
                    const VectorRow& row = rows[b + i];
                    // Asked before the NaN test, so a NaN in a skipped row does not force the
                    // plain path.
                    if (skip(row)) continue;
                    if (std::isnan(score)) {
                        saw_nan[part] = 1;
                        continue;
                    }
                    top.offer(score, row.memory_index, static_cast<uint32_t>(b + i));
                }
                const float mine = top.threshold();
                float shared = bound.load(std::memory_order_relaxed);
                // Raises the bound but never lowers it. A failed exchange reloads `shared`, so the
                // loop ends once another thread has published an equal or higher value.
                while (mine > shared &&
                       !bound.compare_exchange_weak(shared, mine, std::memory_order_relaxed)) {
                }
            }
        }
    });
    if (std::find(saw_nan.begin(), saw_nan.end(), 1) != saw_nan.end()) return plain();

    // Each memory's best over the threads: the higher score, and of equal ones the earlier row.
    std::vector<Candidate> all;
    for (const auto& top : tops) all.insert(all.end(), top.entries().begin(), top.entries().end());
    // Blocks of one memory can go to different threads, so it may appear several times. If memory
    // 7 has 0.9 at row 120 and 0.9 at row 5000, row 120 sorts first and stays, since only a
    // strictly higher score replaces it.
    std::sort(all.begin(), all.end(), [](const Candidate& a, const Candidate& b) {
        return a.memory != b.memory ? a.memory < b.memory : a.row < b.row;
    });
    std::vector<Candidate> merged;
    for (const auto& c : all) {
        if (!merged.empty() && merged.back().memory == c.memory) {
            if (c.score > merged.back().score) merged.back() = c;
        } else {
            merged.push_back(c);
        }
    }
    return select_in_memory_order(std::move(merged), count);
}

// The hash table is a power of two at least twice the capacity, so home() can mask and probing
// always meets an empty slot. A capacity of 5 gives 16 slots and a mask of 15; a capacity of 3
// gives the minimum of 8.
TopMemories::TopMemories(std::size_t capacity) : capacity_(capacity) {
    heap_.reserve(capacity);
    const std::size_t size = std::bit_ceil(std::max<std::size_t>(8, 2 * capacity));
    slots_.resize(size);
    mask_ = size - 1;
}

// The multiplication spreads neighbouring indexes over the table: with 16 slots, memory 0 starts
// at slot 0 and memory 1 at slot 9.
std::size_t TopMemories::home(uint32_t memory) const {
    return static_cast<std::size_t>((uint64_t{memory} * 0x9E3779B97F4A7C15ull) >> 32) & mask_;
}

// Returns the slot that holds the memory or, if it is absent, the empty slot where it belongs;
// callers tell the two apart by looking at the slot.
std::size_t TopMemories::find(uint32_t memory) const {
    std::size_t i = home(memory);
    while (slots_[i].memory != kEmpty && slots_[i].memory != memory) i = (i + 1) & mask_;
    return i;
}

// Linear probing without tombstones: later entries of the run move back into the gap.
void TopMemories::erase(uint32_t memory) {
    std::size_t gap = find(memory);
    slots_[gap].memory = kEmpty;
    for (std::size_t j = (gap + 1) & mask_; slots_[j].memory != kEmpty; j = (j + 1) & mask_) {
        const std::size_t k = home(slots_[j].memory);
        // An entry stays if its home lies after the gap and up to its own slot, counted around the
        // table's end. With 8 slots and the gap at 7, an entry in slot 0 with home 7 moves back,
        // while one with home 0 stays. Moving the latter would put it before its home, where
        // find() would not look.
        const bool stays = gap <= j ? (gap < k && k <= j) : (gap < k || k <= j);
        if (stays) continue;
        slots_[gap] = slots_[j];
        slots_[j].memory = kEmpty;
        gap = j;
    }
}

// Writes a heap entry and its position in the table together. The memory must already have a slot,
// as only the position is updated here.
void TopMemories::place(std::size_t position, const Candidate& c) {
    heap_[position] = c;
    slots_[find(c.memory)].position = static_cast<uint32_t>(position);
}

// The heap keeps the lowest-ranked candidate at the root, so a better one sinks. With 0.9 above
// 0.5 and 0.7, the 0.5 rises to the root and 0.9 takes its place.
void TopMemories::sift_down(std::size_t position) {
    const Candidate c = heap_[position];
    const std::size_t n = heap_.size();
    while (true) {
        const std::size_t left = 2 * position + 1;
        if (left >= n) break;
        std::size_t worst = left;
        if (left + 1 < n && ranks_before(heap_[left], heap_[left + 1])) worst = left + 1;
        if (!ranks_before(c, heap_[worst])) break;
        place(position, heap_[worst]);
        position = worst;
    }
    place(position, c);
}

// Moves a newly added candidate towards the root while its parent ranks better than it does.
void TopMemories::sift_up(std::size_t position) {
    const Candidate c = heap_[position];
    while (position > 0) {
        const std::size_t parent = (position - 1) / 2;
        if (!ranks_before(heap_[parent], c)) break;
        place(position, heap_[parent]);
        position = parent;
    }
    place(position, c);
}

void TopMemories::offer(float score, uint32_t memory, uint32_t row) {
    if (capacity_ == 0) return;
    const std::size_t slot = find(memory);
    if (slots_[slot].memory == memory) {
        Candidate& kept = heap_[slots_[slot].position];
        // An equal score keeps the row offered first. A higher one can only move the entry away
        // from the root, so sifting down is enough.
        if (score > kept.score) {
            kept.score = score;
            kept.row = row;
            sift_down(slots_[slot].position);
        }
        return;
    }
    const Candidate c{score, memory, row};
    if (heap_.size() < capacity_) {
        // The slot is filled before sifting, because place() looks it up to record each new
        // position.
        slots_[slot] = Slot{memory, static_cast<uint32_t>(heap_.size())};
        heap_.push_back(c);
        sift_up(heap_.size() - 1);
        return;
    }
    // A full list accepts a candidate only if it ranks before the current worst, which on an equal
    // score means a lower memory index.
    if (!ranks_before(c, heap_.front())) return;
    erase(heap_.front().memory);
    // Looked up again because erase() may have shifted entries, so the slot found at the start may
    // no longer be right.
    slots_[find(memory)] = Slot{memory, 0};
    heap_.front() = c;
    sift_down(0);
}

}  // namespace fennu::core::vector_scan
