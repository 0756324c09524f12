#pragma once
// The full scan of the vector copy shared by search by meaning and related memories, over up to
// 8 threads of the library's scan workers.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <span>
#include <utility>
#include <vector>

#include "fennu/core/error.hpp"
#include "fennu/core/vector_index.hpp"
#include "meaning/scan_workers.hpp"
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

using ScanSlice = std::function<void(std::size_t begin, std::size_t end, std::vector<BestRow>&)>;

// Runs `scan(begin, end, best)` over every slice and merges the per-memory results in slice
// order; a failure in any slice is raised here once all have finished.
std::vector<BestRow> scan_best_rows(ScanWorkers& workers, std::size_t rows, std::size_t memories,
                                    const ScanSlice& scan);

using SkipRow = std::function<bool(const VectorRow&)>;

// The rows of a copy as the scan reads them: 256 values and a scale per row.
struct RowsView {
    std::span<const VectorRow> rows;
    std::span<const int8_t> values;
    std::span<const float> scales;
    std::size_t memories = 0;
};
RowsView view_of(const VectorIndex& index);

// Every memory's best row by its approximate similarity to `query`; rows for which `skip(row)`
// holds take no part.
std::vector<BestRow> best_rows_for_query(ScanWorkers& workers, const RowsView& index,
                                         const QuantisedVector& query, const SkipRow& skip);

struct Candidate {
    float score = 0.0f;
    uint32_t memory = 0;
    uint32_t row = kNoRow;
    bool operator==(const Candidate&) const = default;
};

// load_exact_vectors on the library's read-only connections, whose page caches keep the table's
// inner pages between searches; each read is still a few pages fetched and decrypted at random,
// so the rows are split over up to kMaxExactReadParts connections read on the scan workers. On the
// library's own connection when no reader can be had.
inline constexpr std::size_t kExactReadsPerPart = 16;
inline constexpr std::size_t kMaxExactReadParts = 8;
Result<ExactVectors> load_exact_vectors_on_reader(Library& library,
                                                  std::span<const int64_t> embedding_ids);

// Ranks memories by best-row score, highest first in the IEEE 754 total order, and of equal
// scores the lower memory index first.
bool ranks_before(const Candidate& a, const Candidate& b);

// The `count` memories whose best rows (as best_rows_for_query keeps them) rank first, in
// ascending memory index.
std::vector<Candidate> best_memories(ScanWorkers& workers, const RowsView& index,
                                     const QuantisedVector& query, const SkipRow& skip,
                                     std::size_t count);
// The same from every memory's best row: the plain path, also taken when a score is NaN.
std::vector<Candidate> best_memories_from_rows(std::span<const BestRow> best, std::size_t count);

// The best `capacity` memories seen so far by ranks_before, one entry per memory with its best
// row: what each scanning thread keeps (a cache line of its own).
class alignas(64) TopMemories {
  public:
    explicit TopMemories(std::size_t capacity);
    // Scores below this cannot enter or improve an entry.
    float threshold() const {
        return heap_.size() < capacity_ ? -std::numeric_limits<float>::infinity()
                                        : heap_.front().score;
    }
    // Rows of one memory must come in ascending position: an equal score keeps the earlier row.
    void offer(float score, uint32_t memory, uint32_t row);
    std::span<const Candidate> entries() const { return heap_; }

  private:
    static constexpr uint32_t kEmpty = std::numeric_limits<uint32_t>::max();
    struct Slot {
        uint32_t memory = kEmpty;
        uint32_t position = 0;
    };
    std::size_t home(uint32_t memory) const;
    std::size_t find(uint32_t memory) const;  // the slot holding it, or an empty one
    void erase(uint32_t memory);
    void place(std::size_t position, const Candidate& c);
    void sift_down(std::size_t position);
    void sift_up(std::size_t position);

    std::size_t capacity_;
    std::vector<Candidate> heap_;  // worst (by ranks_before) at the front
    std::vector<Slot> slots_;      // memory -> heap position, linear probing
    std::size_t mask_ = 0;
};

}  // namespace fennu::core::vector_scan
