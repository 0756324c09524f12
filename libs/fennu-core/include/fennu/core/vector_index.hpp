#pragma once
// The in-memory 8-bit copy of every stored vector of one embedding model, kept in step with the
// `embeddings` table by row id and by the removal log its delete trigger writes.

#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "fennu/base/poison.hpp"
#include "fennu/core/db.hpp"
#include "fennu/core/embedding_runtime.hpp"
#include "fennu/core/error.hpp"

namespace fennu::core {

class Library;

inline constexpr std::size_t kVectorWidth = 256;
inline constexpr std::size_t kVectorBytes = kVectorWidth * 4;
inline constexpr std::size_t kSearchRefreshLimit = 10'000;
inline constexpr std::size_t kIndexerRefreshLimit = 5'000;
inline constexpr std::size_t kRecentQueryLimit = 32;

enum class VectorPart : uint8_t { Text = 0, Image = 1, Frame = 2 };

enum class ChunkClass : uint8_t {
    NoChunk = 0,
    Ocr = 1,
    Transcript = 2,
    Sound = 3,
    Place = 4,
    Other = 5,
    Title = 6,
};

struct VectorRow {
    std::optional<int64_t> chunk_id;
    std::optional<int64_t> start_ms;
    int64_t embedding_id = 0;
    uint32_t memory_index = 0;
    VectorPart part = VectorPart::Text;
    ChunkClass chunk_class = ChunkClass::NoChunk;

    bool operator==(const VectorRow&) const = default;
};

// Each value times `scale` stands for the value it was made from.
struct QuantisedVector {
    std::vector<int8_t> values;
    float scale = 1.0f;
};

// The copy's values: cache-line aligned, and large blocks on huge pages where the system
// allows, which spares the full scan most of its page-table walks.
void* allocate_vector_bytes(std::size_t n);
void free_vector_bytes(void* p, std::size_t n);

template <typename T>
struct VectorAllocator {
    using value_type = T;
    VectorAllocator() = default;
    template <typename U>
    VectorAllocator(const VectorAllocator<U>&) {}  // NOLINT(google-explicit-constructor)
    T* allocate(std::size_t n) { return static_cast<T*>(allocate_vector_bytes(n * sizeof(T))); }
    void deallocate(T* p, std::size_t n) { free_vector_bytes(p, n * sizeof(T)); }
    template <typename U>
    bool operator==(const VectorAllocator<U>&) const {
        return true;
    }
};

struct RecentQuery {
    std::string text;
    std::vector<float> vector;
};

using ExactVector = std::array<float, kVectorWidth>;
using ExactVectors = std::unordered_map<int64_t, ExactVector>;

class VectorIndex {
  public:
    class Guard;

    // Exclusive access to the library's copy. A copy left behind by a holder that failed is
    // replaced by an empty one first, so the next refresh rebuilds it from the table.
    [[nodiscard]] static Guard lock(Library& library);

    // Brings the copy up to date for `model_key`, reading at most `limit` new rows; true when
    // more new rows remain.
    [[nodiscard]] Result<bool> refresh(db::Connection& conn, std::string_view model_key,
                                       std::size_t limit);

    // Keeps a search text's vector among the 32 most recent; dropped for another model.
    void remember(std::string_view model_key, std::string_view text, std::vector<float> vector);
    [[nodiscard]] std::optional<std::vector<float>> recent_vector(std::string_view model_key,
                                                                  std::string_view text) const;

    // Deletes the removal records the copy has applied.
    [[nodiscard]] Result<void> prune_removal_log(db::Connection& conn);

    const std::string& model_key() const { return model_key_; }
    const std::vector<std::string>& memory_ids() const { return memory_ids_; }
    const std::deque<RecentQuery>& recent_queries() const { return recent_queries_; }
    const std::vector<VectorRow>& rows() const { return rows_; }
    std::span<const int8_t> values() const { return values_; }
    std::span<const int8_t> row_values(std::size_t row) const {
        return std::span(values_).subspan(row * kVectorWidth, kVectorWidth);
    }
    const std::vector<float>& scales() const { return scales_; }
    std::optional<uint32_t> memory_index_of(std::string_view memory_id) const;
    int64_t loaded_through() const { return loaded_through_; }
    int64_t removals_seen() const { return removals_seen_; }
    int64_t removed_seq_applied() const { return removed_seq_applied_; }
    int64_t removed_seq_pruned() const { return removed_seq_pruned_; }

  private:
    [[nodiscard]] Result<void> apply_removals(db::Connection& conn, int64_t count);
    [[nodiscard]] Result<void> rebuild(db::Connection& conn, std::string_view model_key,
                                       int64_t count);
    [[nodiscard]] Result<bool> load_new_rows(db::Connection& conn, int64_t max, std::size_t limit);
    uint32_t intern_memory(std::string_view memory_id);

    std::string model_key_;
    std::vector<std::string> memory_ids_;
    std::deque<RecentQuery> recent_queries_;
    std::vector<VectorRow> rows_;
    std::vector<int8_t, VectorAllocator<int8_t>> values_;
    std::vector<float> scales_;
    std::unordered_map<std::string, uint32_t> memory_index_;
    int64_t loaded_through_ = 0;
    int64_t removals_seen_ = 0;
    int64_t removed_seq_applied_ = 0;
    int64_t removed_seq_pruned_ = 0;
};

class VectorIndex::Guard {
  public:
    VectorIndex& operator*() { return *inner_; }
    VectorIndex* operator->() { return &*inner_; }

  private:
    friend class VectorIndex;
    explicit Guard(base::PoisonableMutex<VectorIndex>::Guard inner) : inner_(std::move(inner)) {}
    base::PoisonableMutex<VectorIndex>::Guard inner_;
};

// Values are clamped to [-127, 127]: the dot product relies on never meeting -128.
[[nodiscard]] QuantisedVector quantise_vector(std::span<const float> values);

// The row's approximate similarity to the query: an exact integer dot product over the first
// min(query length, 256) values, scaled by both scales.
[[nodiscard]] float int8_dot_scaled(const VectorIndex& index, const QuantisedVector& query,
                                    std::size_t row);

// The stored f32 vectors of these rows; a missing, NULL or wrongly sized vector is left out.
[[nodiscard]] Result<ExactVectors> load_exact_vectors(db::Connection& conn,
                                                      std::span<const int64_t> embedding_ids);

// Dot product over the common length, accumulated in f32 in index order.
[[nodiscard]] float exact_dot(std::span<const float> a, std::span<const float> b);

// The 256-value unit vector stored for (or searched with) what the model returned.
[[nodiscard]] Result<std::vector<float>> normalize_embedding(const EmbeddingRuntime& runtime,
                                                             std::span<const float> values);

// Keeps a freshly embedded search text's vector in the library's copy.
[[nodiscard]] Result<void> remember_query_vector(Library& library, std::string_view model_key,
                                                 std::string_view text, std::vector<float> vector);

}  // namespace fennu::core
