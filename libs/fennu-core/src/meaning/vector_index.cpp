/*
 * Keeps a quantised in-memory copy of the embeddings of one model in step with the database, and
 * reads the exact float vectors back when they are needed. Callers take VectorIndex::lock() and
 * then refresh(), which applies logged removals, falls back to an empty index when it cannot catch
 * up, and appends new rows in id order up to a limit. Rows, scales and values are parallel arrays:
 * position r in each describes the same embedding, with rows ascending by id. Recent query vectors
 * live in the same object and are tied to its model key.
 */
#include "fennu/core/vector_index.hpp"

#include <sqlite3.h>
#include <sys/mman.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <new>

#include "fennu/base/log.hpp"
#include "fennu/base/strcat.hpp"
#include "fennu/core/library.hpp"
#include "meaning/vector_dot.hpp"

namespace fennu::core {

using base::cat;
namespace log = base::log;

namespace {

constexpr std::string_view kLogTarget = "fennu_core::vectors";

// The strict lower bound on the id lets a load resume after the last row read, and the ordering
// keeps rows_ sorted for the binary search in apply_removals(). The left join keeps embeddings
// without a chunk; their kind comes back NULL.
constexpr std::string_view kNewRowsSql =
    "SELECT e.id, e.memory_id, e.part, e.chunk_id, e.start_ms, e.vector, c.kind,"
    " c.kind = 'meta' AND c.text IS (SELECT m.place FROM memories m WHERE m.id = e.memory_id)"
    " FROM embeddings e LEFT JOIN chunks c ON c.id = e.chunk_id"
    " WHERE e.id > ?1 AND e.id <= ?2 AND e.model = ?3 AND e.dim = ?4"
    " ORDER BY e.id LIMIT ?5";
constexpr std::string_view kRemovalLogSql =
    "SELECT seq, id FROM removed_vectors WHERE seq > ?1 ORDER BY seq";
constexpr std::string_view kExactVectorSql = "SELECT vector FROM embeddings WHERE id = ?1";

// Rejects overlong forms, surrogates and values above 0x10FFFF as well as broken sequences. C0 80
// decodes to 0, below the two-byte minimum of 0x80, and ED A0 80 decodes to the surrogate 0xD800,
// so both fail.
bool is_valid_utf8(std::span<const uint8_t> s) {
    std::size_t i = 0;
    while (i < s.size()) {
        const uint8_t c = s[i];
        std::size_t len;
        uint32_t cp;
        if (c < 0x80) {
            ++i;
            continue;
        } else if ((c & 0xE0) == 0xC0) {
            len = 2;
            cp = c & 0x1F;
        } else if ((c & 0xF0) == 0xE0) {
            len = 3;
            cp = c & 0x0F;
        } else if ((c & 0xF8) == 0xF0) {
            len = 4;
            cp = c & 0x07;
        } else {
            return false;
        }
        // Checked before the continuation bytes are read, so a sequence cut off at the end of the
        // text is never read past.
        if (i + len > s.size()) return false;
        for (std::size_t k = 1; k < len; ++k) {
            if ((s[i + k] & 0xC0) != 0x80) return false;
            cp = (cp << 6) | (s[i + k] & 0x3F);
        }
        // Indexed by sequence length: the smallest code point that needs that many bytes. The
        // first two entries are never used, as len is at least 2 here.
        static constexpr uint32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
        if (cp < kMin[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
        i += len;
    }
    return true;
}

// Text of a column, when it is text and valid UTF-8.
std::optional<std::string_view> text_column(const db::Statement& stmt, int column) {
    // The type is tested before sqlite3_column_text(), which would convert a number to text. The
    // returned view points into SQLite's own buffer, so it must be used before the statement steps
    // again.
    if (sqlite3_column_type(stmt.raw(), column) != SQLITE_TEXT) return std::nullopt;
    const auto* data = sqlite3_column_text(stmt.raw(), column);
    const auto n = static_cast<std::size_t>(sqlite3_column_bytes(stmt.raw(), column));
    if (!data) return std::nullopt;
    if (!is_valid_utf8({data, n})) return std::nullopt;
    return std::string_view(reinterpret_cast<const char*>(data), n);
}

DbError wrong_type(int column) {
    return DbError{SQLITE_MISMATCH, cat("invalid column type at index ", column)};
}

// An integer or NULL column; anything else is the database layer's type error.
std::expected<std::optional<int64_t>, DbError> optional_int_column(const db::Statement& stmt,
                                                                   int column) {
    switch (sqlite3_column_type(stmt.raw(), column)) {
        case SQLITE_NULL:
            return std::nullopt;
        case SQLITE_INTEGER:
            return stmt.column_int64(column);
        default:
            return std::unexpected(wrong_type(column));
    }
}

// Vectors are stored as little-endian 32-bit floats, so a little-endian machine can copy them
// whole. The blob must hold kVectorBytes bytes; both callers check that first.
void decode_vector(std::span<const uint8_t> blob, float* out) {
    if constexpr (std::endian::native == std::endian::little) {
        std::memcpy(out, blob.data(), kVectorBytes);
    } else {
        for (std::size_t i = 0; i < kVectorWidth; ++i) {
            uint32_t bits = uint32_t(blob[4 * i]) | uint32_t(blob[4 * i + 1]) << 8 |
                            uint32_t(blob[4 * i + 2]) << 16 | uint32_t(blob[4 * i + 3]) << 24;
            out[i] = std::bit_cast<float>(bits);
        }
    }
}

// Order matters: a missing or unreadable kind wins over everything, and the place test comes
// before the names. A 'meta' chunk whose text is not the memory's place ends up as Other.
ChunkClass chunk_class_of(const db::Statement& stmt, std::optional<int64_t> is_place) {
    auto kind = text_column(stmt, 6);
    if (!kind) return ChunkClass::NoChunk;
    if (is_place.value_or(0) != 0) return ChunkClass::Place;
    if (*kind == "ocr") return ChunkClass::Ocr;
    if (*kind == "transcript") return ChunkClass::Transcript;
    if (*kind == "sound") return ChunkClass::Sound;
    if (*kind == "title") return ChunkClass::Title;
    return ChunkClass::Other;
}

// Unlike an unknown chunk kind, an unknown part has no fallback class: load_new_rows() skips the
// row.
std::optional<VectorPart> part_from_text(std::string_view text) {
    if (text == "text") return VectorPart::Text;
    if (text == "image") return VectorPart::Image;
    if (text == "frame") return VectorPart::Frame;
    return std::nullopt;
}

}  // namespace

VectorIndex::Guard VectorIndex::lock(Library& library) {
    Guard guard(library.vectors().lock_for_rebuild());
    // The fresh copy is sound: keeping the mark would throw away every refresh after it.
    if (guard.inner_.poisoned()) {
        *guard = VectorIndex{};
        guard.inner_.clear_poison();
    }
    return guard;
}

std::optional<uint32_t> VectorIndex::memory_index_of(std::string_view memory_id) const {
    auto it = memory_index_.find(std::string(memory_id));
    if (it == memory_index_.end()) return std::nullopt;
    return it->second;
}

// The new index is the size of memory_ids_ before the append, so it equals the name's position
// there. Names stay when their rows are removed, which keeps the indexes held by other rows valid.
uint32_t VectorIndex::intern_memory(std::string_view memory_id) {
    auto [it, added] = memory_index_.try_emplace(std::string(memory_id),
                                                 static_cast<uint32_t>(memory_ids_.size()));
    if (added) memory_ids_.emplace_back(memory_id);
    return it->second;
}

// Brings the index up to date for model_key and returns true when rows are still waiting because
// the limit was reached. Callers may call again to continue from where this call stopped.
Result<bool> VectorIndex::refresh(db::Connection& conn, std::string_view model_key,
                                  std::size_t limit) {
    auto count = conn.query_int64("SELECT count FROM vector_removals WHERE id = 1");
    if (!count) return fail(count.error());
    auto max = conn.query_int64("SELECT ifnull(max(id), 0) FROM embeddings");
    if (!max) return fail(max.error());

    // A failed match of the log against the count leaves removals_seen_ unchanged, so the test
    // below sees the difference and picks a rebuild.
    if (model_key == model_key_ && *count != removals_seen_) {
        if (auto r = apply_removals(conn, *count); !r) return fail(r.error());
    }
    // A highest id below what was already loaded means rows went away without being accounted for,
    // so the copy cannot simply be extended.
    const bool extend =
        model_key == model_key_ && *count == removals_seen_ && *max >= loaded_through_;
    if (!extend) {
        if (auto r = rebuild(conn, model_key, *count); !r) return fail(r.error());
    }
    return load_new_rows(conn, *max, limit);
}

Result<void> VectorIndex::apply_removals(db::Connection& conn, int64_t count) {
    std::vector<std::pair<int64_t, int64_t>> pairs;
    {
        auto stmt = conn.prepare_cached(kRemovalLogSql);
        if (!stmt) return fail(stmt.error());
        stmt->bind(1, removed_seq_applied_);
        while (true) {
            auto row = stmt->step();
            if (!row) return fail(row.error());
            if (!*row) break;
            pairs.emplace_back(stmt->column_int64(0), stmt->column_int64(1));
        }
    }
    // A log cut behind our back cannot say which rows went: leave it to a rebuild.
    if (count != removals_seen_ + static_cast<int64_t>(pairs.size())) return {};

    std::vector<std::size_t> positions;
    for (const auto& [seq, id] : pairs) {
        // An id may be absent because it belongs to another model, was skipped as malformed or has
        // not been loaded yet; such entries need no work.
        auto it =
            std::lower_bound(rows_.begin(), rows_.end(), id,
                             [](const VectorRow& row, int64_t v) { return row.embedding_id < v; });
        if (it != rows_.end() && it->embedding_id == id)
            positions.push_back(static_cast<std::size_t>(it - rows_.begin()));
    }
    // The log is in removal order, while the compaction below walks upwards. An id that was reused
    // can be logged twice, so duplicates must go or the walk would stop matching at the repeated
    // position.
    std::sort(positions.begin(), positions.end());
    positions.erase(std::unique(positions.begin(), positions.end()), positions.end());
    if (!positions.empty()) {
        // Compacts all three arrays in place in one pass. Removing positions 1 and 3 of five moves
        // 2 to 1 and 4 to 2, and the arrays are cut to 3. Rows before the first removed one are
        // not touched.
        std::size_t out = positions.front();
        std::size_t next_removed = 0;
        for (std::size_t in = positions.front(); in < rows_.size(); ++in) {
            if (next_removed < positions.size() && positions[next_removed] == in) {
                ++next_removed;
                continue;
            }
            rows_[out] = std::move(rows_[in]);
            scales_[out] = scales_[in];
            std::memmove(values_.data() + out * kVectorWidth, values_.data() + in * kVectorWidth,
                         kVectorWidth);
            ++out;
        }
        rows_.resize(out);
        scales_.resize(out);
        values_.resize(out * kVectorWidth);
    }

    // Ids of removed top rows may be handed out again: read from the last kept row on.
    const int64_t last = rows_.empty() ? 0 : rows_.back().embedding_id;
    const bool above_last =
        std::any_of(pairs.begin(), pairs.end(), [&](const auto& p) { return p.second > last; });
    // If ids 8, 9 and 10 are loaded and 10 is removed, this lowers the mark to 9. Otherwise a new
    // row with id 10 would be missed, and a highest id of 9 would force a rebuild.
    if (above_last) loaded_through_ = std::min(loaded_through_, last);
    removals_seen_ = count;
    // The log was read in ascending seq, so the last pair holds the highest one applied.
    if (!pairs.empty()) removed_seq_applied_ = pairs.back().first;
    return {};
}

// Only empties the index and sets its counters; the rows come from the load_new_rows() call that
// follows in refresh().
Result<void> VectorIndex::rebuild(db::Connection& conn, std::string_view model_key, int64_t count) {
    // sqlite_sequence keeps the highest seq handed out even after log rows are deleted, so a
    // pruned log still gives the right starting point. This runs before anything is replaced, so a
    // failure leaves the index as it was.
    auto seq = conn.query_int64(
        "SELECT ifnull((SELECT seq FROM sqlite_sequence WHERE name = 'removed_vectors'), 0)");
    if (!seq) return fail(seq.error());
    VectorIndex fresh;
    fresh.model_key_ = std::string(model_key);
    // Query vectors depend on the model and not on the stored rows, so they outlive a rebuild for
    // the same key and are dropped when the key changes.
    if (model_key == model_key_) fresh.recent_queries_ = std::move(recent_queries_);
    fresh.removals_seen_ = count;
    fresh.removed_seq_applied_ = *seq;
    *this = std::move(fresh);
    return {};
}

Result<bool> VectorIndex::load_new_rows(db::Connection& conn, int64_t max, std::size_t limit) {
    if (max <= loaded_through_) return false;
    auto stmt = conn.prepare_cached(kNewRowsSql);
    if (!stmt) return fail(stmt.error());
    stmt->bind(1, loaded_through_)
        .bind(2, max)
        .bind(3, model_key_)
        .bind(4, static_cast<int64_t>(kVectorWidth))
        .bind(5, static_cast<int64_t>(std::min<std::size_t>(limit, INT64_MAX)));

    std::size_t read = 0;
    int64_t last_id = loaded_through_;
    // Rows already appended when a later one fails must not be read (and appended) again.
    auto failed = [&](LibraryError e) {
        loaded_through_ = std::max(loaded_through_, last_id);
        return fail(std::move(e));
    };
    std::array<float, kVectorWidth> exact{};
    while (true) {
        auto has_row = stmt->step();
        if (!has_row) return failed(has_row.error());
        if (!*has_row) break;
        // Malformed rows count too, since they use up the SQL limit like the others.
        ++read;
        if (sqlite3_column_type(stmt->raw(), 0) != SQLITE_INTEGER) return failed(wrong_type(0));
        const int64_t id = stmt->column_int64(0);

        auto memory_id = text_column(*stmt, 1);
        auto part_text = text_column(*stmt, 2);
        std::optional<VectorPart> part = part_text ? part_from_text(*part_text) : std::nullopt;
        const bool is_blob = sqlite3_column_type(stmt->raw(), 5) == SQLITE_BLOB;
        auto blob = stmt->column_blob(5);
        if (!memory_id || !part || !is_blob || blob.size() != kVectorBytes) {
            log::warn(kLogTarget, "skipping malformed embedding row", {{"id", cat(id)}});
            // Moving past the malformed row keeps it from being read and logged again by the next
            // refresh.
            last_id = id;
            continue;
        }
        auto chunk_id = optional_int_column(*stmt, 3);
        if (!chunk_id) return failed(chunk_id.error());
        auto start_ms = optional_int_column(*stmt, 4);
        if (!start_ms) return failed(start_ms.error());
        auto is_place = optional_int_column(*stmt, 7);
        if (!is_place) return failed(is_place.error());

        // Everything that can return an error has been checked by now, so the three arrays below
        // grow together and a failed row leaves nothing half appended.
        decode_vector(blob, exact.data());
        QuantisedVector q = quantise_vector(exact);
        const ChunkClass chunk_class = chunk_class_of(*stmt, *is_place);

        const uint32_t memory = intern_memory(*memory_id);
        values_.insert(values_.end(), q.values.begin(), q.values.end());
        scales_.push_back(q.scale);
        rows_.push_back(VectorRow{*chunk_id, *start_ms, id, memory, *part, chunk_class});
        last_id = id;
    }
    // Fewer rows than the limit means everything up to max was seen, including ids the model
    // filter left out. With max 100, limit 10 and 7 rows ending at id 93, the mark becomes 100;
    // with 10 rows ending at 93 it stays at 93 and true is returned.
    loaded_through_ = read < limit ? max : last_id;
    return loaded_through_ < max;
}

void VectorIndex::remember(std::string_view model_key, std::string_view text,
                           std::vector<float> vector) {
    // A vector from another model would not be comparable with this index, so it is dropped
    // without an error.
    if (model_key != model_key_) return;
    // Removing the old entry first keeps each text at most once and moves it to the back. Lookups
    // do not reorder the list, so the entry remembered longest ago is the one evicted.
    std::erase_if(recent_queries_, [&](const RecentQuery& q) { return q.text == text; });
    if (recent_queries_.size() >= kRecentQueryLimit) recent_queries_.pop_front();
    recent_queries_.push_back(RecentQuery{std::string(text), std::move(vector)});
}

std::optional<std::vector<float>> VectorIndex::recent_vector(std::string_view model_key,
                                                             std::string_view text) const {
    if (model_key != model_key_) return std::nullopt;
    for (const auto& q : recent_queries_)
        if (q.text == text) return q.vector;
    return std::nullopt;
}

// Deletes only entries this index has applied. refresh() takes its count from vector_removals and
// reads only later log entries, so neither depends on the deleted ones.
Result<void> VectorIndex::prune_removal_log(db::Connection& conn) {
    if (removed_seq_pruned_ >= removed_seq_applied_) return {};
    auto stmt = conn.prepare_cached("DELETE FROM removed_vectors WHERE seq <= ?1");
    if (!stmt) return fail(stmt.error());
    stmt->bind(1, removed_seq_applied_);
    if (auto r = stmt->run(); !r) return fail(r.error());
    // Set only after the delete succeeded, so a failed attempt is repeated on the next call.
    removed_seq_pruned_ = removed_seq_applied_;
    return {};
}

namespace {

constexpr std::size_t kHugePage = std::size_t{2} << 20;

// Allocation and release both derive the alignment from n, so free_vector_bytes() must get the
// same n that was allocated. The large alignment starts at 2 MiB, which is 8192 rows of 256 bytes.
std::align_val_t alignment_for(std::size_t n) {
    return std::align_val_t{n >= kHugePage ? kHugePage : 64};
}

}  // namespace

void* allocate_vector_bytes(std::size_t n) {
    const auto align = alignment_for(n);
    void* p = ::operator new(n, align);
    // Only advice: without huge pages the copy works the same.
    if (align == std::align_val_t{kHugePage})
        (void)::madvise(p, n / kHugePage * kHugePage, MADV_HUGEPAGE);
    return p;
}

void free_vector_bytes(void* p, std::size_t n) {
    ::operator delete(p, n, alignment_for(n));
}

// Maps the largest magnitude to 127. For 0.6, 0.25 and -1 the scale is 1/127 and the stored values
// are 76, 32 and -127. Multiplying a stored value by the scale gives back roughly the original.
QuantisedVector quantise_vector(std::span<const float> values) {
    float m = 0.0f;
    for (float x : values)
        if (!std::isnan(x)) m = std::max(m, std::fabs(x));
    QuantisedVector q;
    // All-zero, all-NaN or empty input leaves m at 0; a scale of 1 then avoids dividing by zero.
    // An infinite input makes the scale infinite and the inverse 0, so each stored value becomes
    // 0.
    q.scale = m > 0.0f ? m / 127.0f : 1.0f;
    const float inverse = 1.0f / q.scale;
    q.values.reserve(values.size());
    for (float x : values) {
        float y = x * inverse;
        // Tested before the clamp, which would let NaN through to an integer cast that is
        // undefined for it.
        if (std::isnan(y)) {
            q.values.push_back(0);
            continue;
        }
        // Besides keeping the cast in range, this keeps -128 out of the rows, which the AVX2
        // kernel depends on.
        y = std::clamp(y, -127.0f, 127.0f);
        q.values.push_back(static_cast<int8_t>(std::round(y)));
    }
    return q;
}

float int8_dot_scaled(const VectorIndex& index, const QuantisedVector& query, std::size_t row) {
    const auto prepared = vector_dot::prepare(query.values);
    int32_t sum = 0;
    vector_dot::dot_rows(prepared, index.row_values(row).data(), 1, &sum);
    // Grouped exactly as in the scans, so a single row gets the same float score here as there.
    return (query.scale * static_cast<float>(sum)) * index.scales()[row];
}

// Ids with no row, a NULL vector or a blob of the wrong size are simply absent from the result, so
// callers must look ids up rather than assume each is present.
Result<ExactVectors> load_exact_vectors(db::Connection& conn,
                                        std::span<const int64_t> embedding_ids) {
    ExactVectors out;
    for (int64_t id : embedding_ids) {
        auto stmt = conn.prepare_cached(kExactVectorSql);
        if (!stmt) return fail(stmt.error());
        stmt->bind(1, id);
        auto row = stmt->step();
        if (!row) return fail(row.error());
        if (!*row || stmt->is_null(0)) continue;
        auto blob = stmt->column_blob(0);
        if (blob.size() != kVectorBytes) continue;
        // The map entry is created here, after the size check, so no zero-filled entry appears for
        // a bad blob.
        decode_vector(blob, out[id].data());
    }
    return out;
}

float exact_dot(std::span<const float> a, std::span<const float> b) {
    const std::size_t n = std::min(a.size(), b.size());
    float sum = 0.0f;
    for (std::size_t i = 0; i < n; ++i) sum += a[i] * b[i];
    return sum;
}

// Takes the first kVectorWidth values of a possibly longer embedding and scales that prefix to
// length 1. A prefix of 3, 4 and zeros has norm 5 and becomes 0.6, 0.8 and zeros. Values past the
// prefix are not inspected.
Result<std::vector<float>> normalize_embedding(const EmbeddingRuntime& runtime,
                                               std::span<const float> values) {
    auto invalid = [](std::string text) {
        return fail(EmbeddingError{EmbeddingError::Kind::InvalidOutput, std::move(text)});
    };
    const std::size_t expected = runtime.dimensions();
    if (values.size() != expected)
        return invalid(cat("expected ", expected, " values, got ", values.size()));
    if (values.size() < kVectorWidth) return invalid("zero, NaN or infinite values");
    // Squares are summed in double because a large finite float, such as 1e30, would overflow when
    // squared in single precision.
    double s = 0.0;
    for (std::size_t i = 0; i < kVectorWidth; ++i) {
        if (!std::isfinite(values[i])) return invalid("zero, NaN or infinite values");
        const double d = values[i];
        s += d * d;
    }
    const double norm = std::sqrt(s);
    if (s == 0.0 || !std::isfinite(norm)) return invalid("zero, NaN or infinite values");
    std::vector<float> out(kVectorWidth);
    for (std::size_t i = 0; i < kVectorWidth; ++i)
        out[i] = static_cast<float>(static_cast<double>(values[i]) / norm);
    return out;
}

Result<void> remember_query_vector(Library& library, std::string_view model_key,
                                   std::string_view text, std::vector<float> vector) {
    auto guard = VectorIndex::lock(library);
    // The refresh must come first: it sets the index to model_key, without which remember() would
    // drop the vector. Whether more rows are waiting does not matter here, so its bool is ignored.
    if (auto r = guard->refresh(library.conn(), model_key, kSearchRefreshLimit); !r)
        return fail(r.error());
    guard->remember(model_key, text, std::move(vector));
    return {};
}

}  // namespace fennu::core
