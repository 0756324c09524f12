/*
 * Builds vectors and database rows for the meaning search tests. Rows are inserted with plain SQL,
 * which leaves ids, parts, models and kinds of text to the test. Memories come first, then chunks,
 * then vectors, since each later row carries the id of an earlier one; add_text_memory runs all
 * three steps. A failed statement throws std::runtime_error, so a test does not go on with a
 * half-filled library.
 */
#include "meaning_test_support.hpp"

#include <cmath>
#include <cstring>
#include <random>
#include <stdexcept>

#include "fennu/core/settings.hpp"

namespace fennu::core::testing {

// Copies the floats as raw bytes in the machine's own order, four each: 256 values give a blob of
// 1,024 bytes.
std::vector<uint8_t> vector_blob(const std::vector<float>& values) {
    std::vector<uint8_t> out(values.size() * 4);
    std::memcpy(out.data(), values.data(), out.size());
    return out;
}

// Gives a vector of length 1 that leans from axis towards other: unit_vector(0, 1, 1.0f) has about
// 0.7071 in places 0 and 1. Both indices must be below 256.
std::vector<float> unit_vector(std::size_t axis, std::size_t other, float tilt) {
    std::vector<float> v(256, 0.0f);
    v[axis] = 1.0f;
    // Added and not assigned, so a tilt of zero leaves the 1.0 in place even when other equals
    // axis.
    v[other] += tilt;
    double s = 0;
    for (float x : v) s += double(x) * x;
    for (float& x : v) x = float(x / std::sqrt(s));
    return v;
}

// The same seed gives the same vector. Normally distributed components favour no direction once
// the length is scaled to 1.
std::vector<float> random_unit_vector(uint32_t seed) {
    std::mt19937 rng(seed);
    std::normal_distribution<float> d;
    std::vector<float> v(256);
    double s = 0;
    for (float& x : v) {
        x = d(rng);
        s += double(x) * x;
    }
    for (float& x : v) x = float(x / std::sqrt(s));
    return v;
}

void VectorLibrary::exec(std::string_view sql) {
    if (!lib.conn().execute_batch(sql)) throw std::runtime_error(std::string(sql));
}

void VectorLibrary::add_memory(std::string_view id, std::optional<std::string> place) {
    // The id is bound as the content hash too, so memories with different ids also differ in hash.
    // Without a place the column is NULL.
    auto stmt = lib.conn().prepare(
        "INSERT INTO memories (id, source_type, content_hash, created_at, captured_at, "
        "updated_at, place) VALUES (?1, 'document', ?1, 0, 0, 0, ?2)");
    if (!stmt || !stmt->bind(1, id).bind(2, place).run()) throw std::runtime_error("memory");
}

// Ordinals come from one counter for the whole VectorLibrary, so they keep rising across memories.
// Returns the chunk's row id, ready for add_vector.
int64_t VectorLibrary::add_chunk(std::string_view memory_id, std::string_view kind,
                                 std::string_view text, std::optional<int64_t> start_ms) {
    auto stmt = lib.conn().prepare(
        "INSERT INTO chunks (memory_id, kind, ordinal, text, start_ms) VALUES (?1, ?2, ?3, ?4, "
        "?5)");
    if (!stmt || !stmt->bind(1, memory_id)
                      .bind(2, kind)
                      .bind(3, ordinal_++)
                      .bind(4, text)
                      .bind(5, start_ms)
                      .run())
        throw std::runtime_error("chunk");
    return lib.conn().last_insert_rowid();
}

// Takes dim from the values themselves, so it agrees with the blob's length. Returns the
// embedding's row id.
int64_t VectorLibrary::add_vector(std::string_view memory_id, std::string_view part,
                                  std::optional<int64_t> chunk_id, const std::vector<float>& values,
                                  std::string_view model, std::optional<int64_t> start_ms) {
    auto stmt = lib.conn().prepare(
        "INSERT INTO embeddings (memory_id, part, chunk_id, model, dim, vector, start_ms) "
        "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)");
    const auto blob = vector_blob(values);
    if (!stmt || !stmt->bind(1, memory_id)
                      .bind(2, part)
                      .bind(3, chunk_id)
                      .bind(4, model)
                      .bind(5, static_cast<int64_t>(values.size()))
                      .bind_blob(6, blob)
                      .bind(7, start_ms)
                      .run())
        throw std::runtime_error("embedding: " + lib.conn().last_error().message);
    return lib.conn().last_insert_rowid();
}

// Returns the id of the embedding and not of the chunk.
int64_t VectorLibrary::add_text_memory(std::string_view id, const std::vector<float>& values,
                                       std::string_view kind) {
    add_memory(id);
    return add_vector(id, "text", add_chunk(id, kind, std::string("text of ") + std::string(id)),
                      values);
}

void VectorLibrary::set_feature_off(std::string_view name) {
    if (!set_setting(lib, std::string("feature.") + std::string(name), "off"))
        throw std::runtime_error("setting");
}

}  // namespace fennu::core::testing
