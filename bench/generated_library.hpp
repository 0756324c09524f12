#pragma once
// The generated libraries of the road benchmarks: memories of one passage of 40 words from a
// 5,000-word vocabulary, "meeting" in most, "zanzibar" in one of 10,000, one stored vector each.

#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "fennu/core/library.hpp"
#include "meaning_test_support.hpp"

namespace fennu::bench {

inline std::filesystem::path private_folder() {
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    const std::filesystem::path base = runtime && *runtime ? runtime : "/tmp";
    std::string pattern = (base / "fennu-bench-road-XXXXXX").string();
    if (!mkdtemp(pattern.data())) std::exit(1);
    return pattern;
}

inline std::string id_of(int n) {
    char text[37];
    std::snprintf(text, sizeof text, "00000000-0000-4000-8000-%012d", n);
    return text;
}

// Memories of one passage of 40 words from a 5,000-word vocabulary, "meeting" in most, "zanzibar"
// in one of 10,000, and one stored vector each.
inline void fill(core::Library& lib, int memories) {
    auto& conn = lib.conn();
    std::vector<std::string> words;
    for (int i = 0; i < 5000; ++i) words.push_back("w" + std::to_string(i * 7919 % 100000));
    std::mt19937 rng(3);
    (void)conn.execute_batch("BEGIN");
    auto memory = conn.prepare(
        "INSERT INTO memories (id, source_type, content_hash, created_at, captured_at, "
        "updated_at, title) VALUES (?1, 'document', ?1, 0, ?2, 0, ?3)");
    auto chunk = conn.prepare(
        "INSERT INTO chunks (memory_id, kind, ordinal, text) VALUES (?1, 'body', 0, ?2)");
    auto vector = conn.prepare(
        "INSERT INTO embeddings (memory_id, part, chunk_id, model, dim, vector) "
        "VALUES (?1, 'text', ?2, ?3, 256, ?4)");
    if (!memory || !chunk || !vector) std::exit(1);
    for (int m = 0; m < memories; ++m) {
        const std::string id = id_of(m);
        std::string text = m % 10 ? "meeting" : "notes";
        for (int w = 0; w < 40; ++w) text += " " + words[rng() % words.size()];
        if (m % 10000 == 4321) text += " zanzibar";
        memory->reset();
        memory->bind(1, id).bind(2, int64_t{1'700'000'000'000} + m).bind(3, "Memory " + id);
        chunk->reset();
        chunk->bind(1, id).bind(2, text);
        if (!memory->run() || !chunk->run()) std::exit(1);
        const auto blob = core::testing::vector_blob(core::testing::random_unit_vector(m));
        vector->reset();
        vector->bind(1, id)
            .bind(2, conn.last_insert_rowid())
            .bind(3, core::testing::kModel)
            .bind_blob(4, blob);
        if (!vector->run()) std::exit(1);
        if (m % 20000 == 19999) (void)conn.execute_batch("COMMIT; BEGIN");
    }
    (void)conn.execute_batch("COMMIT");
}

// The library sizes to measure: the first argument, comma-separated, else 10,000 and 100,000.
inline std::vector<int> sizes_from(int argc, char** argv) {
    std::vector<int> sizes = {10'000, 100'000};
    if (argc > 1) {
        sizes.clear();
        std::stringstream list(argv[1]);
        for (std::string item; std::getline(list, item, ',');) sizes.push_back(std::stoi(item));
    }
    return sizes;
}

}  // namespace fennu::bench
