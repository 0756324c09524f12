/*
 * Seeds a library with memory rows, makes repeatable content and looks at what storing left
 * behind, in the tables through SQL on the library's own connection and in the folder through
 * plain file access. The random sources stand in for the system's one, so that a test can make a
 * chosen draw fail or make two writers draw the same id. Content depends only on size and seed, so
 * a test can build the expected bytes again instead of keeping them.
 */
#pragma once
// Small helpers shared by the asset and stored-file tests.

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "fennu/base/random.hpp"
#include "fennu/core/library.hpp"

namespace fennu::core::testing {

inline void insert_memory(Library& lib, const std::string& id, const std::string& type = "document",
                          bool stored_copy = true,
                          std::optional<std::vector<uint8_t>> bookmark = std::nullopt,
                          const std::string& content_hash = std::string(64, '0')) {
    auto stmt = lib.conn().prepare(
        "INSERT INTO memories (id, source_type, content_hash, created_at, captured_at, updated_at,"
        " stored_copy, source_bookmark) VALUES (?1, ?2, ?3, 0, 0, 0, ?4, ?5)");
    // A failed ASSERT in a helper returns from the helper only: the calling test goes on, with the
    // failure recorded.
    ASSERT_TRUE(stmt);
    stmt->bind(1, id).bind(2, type).bind(3, content_hash).bind(4, stored_copy ? 1 : 0);
    if (bookmark)
        stmt->bind_blob(5, *bookmark);
    else
        stmt->bind_null(5);
    ASSERT_TRUE(stmt->run());
}

// A xorshift generator: the same size and seed give the same bytes. The + 1 makes seed 0 start
// from 1, since a state of 0 would yield nothing but zeros.
inline std::vector<uint8_t> pattern(std::size_t n, uint32_t seed = 1) {
    std::vector<uint8_t> out(n);
    uint32_t x = seed * 2654435761u + 1;
    for (auto& b : out) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        b = static_cast<uint8_t>(x);
    }
    return out;
}

inline std::vector<uint8_t> read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

inline void write_file(const std::filesystem::path& path, std::span<const uint8_t> bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()),
              static_cast<std::streamsize>(bytes.size()));
}

// Counts the direct entries of any kind, subfolders included, without going into them.
inline std::size_t count_files(const std::filesystem::path& folder) {
    std::size_t n = 0;
    for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(folder)) ++n;
    return n;
}

// Fails every request.
class FailingRandom final : public base::RandomSource {
  public:
    std::expected<void, base::RandomFailure> fill(std::span<uint8_t>) override {
        return std::unexpected(base::RandomFailure{});
    }
};

// Succeeds `good` times, then fails.
class RandomThatRunsOut final : public base::RandomSource {
  public:
    explicit RandomThatRunsOut(int good) : good_(good) {}
    std::expected<void, base::RandomFailure> fill(std::span<uint8_t> out) override {
        // With `good` = 2 the first two requests get system randomness, and the third and later
        // ones fail.
        if (good_-- <= 0) return std::unexpected(base::RandomFailure{});
        return base::system_random().fill(out);
    }

  private:
    int good_;
};

// The same bytes every time: two writers get the same asset id.
class RepeatingRandom final : public base::RandomSource {
  public:
    std::expected<void, base::RandomFailure> fill(std::span<uint8_t> out) override {
        // Each request starts again at 3, 10, 17, so requests of equal length get equal bytes.
        for (std::size_t i = 0; i < out.size(); ++i) out[i] = static_cast<uint8_t>(i * 7 + 3);
        return {};
    }
};

struct AssetRow {
    std::string id;
    std::string relative_path;
    std::vector<uint8_t> wrapped_key;
    int64_t byte_size = 0;
};

inline std::vector<AssetRow> asset_rows(Library& lib, const std::string& memory_id) {
    std::vector<AssetRow> rows;
    auto stmt = lib.conn().prepare(
        "SELECT id, relative_path, wrapped_key, byte_size FROM assets WHERE memory_id = ?1 "
        "ORDER BY rowid");
    // Rows come in rowid order, so index 0 is the asset stored first for the memory.
    stmt->bind(1, memory_id);
    while (*stmt->step()) {
        auto key = stmt->column_blob(2);
        rows.push_back({stmt->column_text(0),
                        stmt->column_text(1),
                        {key.begin(), key.end()},
                        stmt->column_int64(3)});
    }
    return rows;
}

inline void exec(Library& lib, const std::string& sql) {
    ASSERT_TRUE(lib.conn().execute_batch(sql)) << sql;
}

}  // namespace fennu::core::testing
