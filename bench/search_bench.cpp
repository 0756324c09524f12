// Word search latency over synthetic libraries: keyword search (a rare word, a common word, a
// word still being typed) and pattern search (a phrase, a trigram pattern, a prefix pattern).
//
// Each library size is built once into a private temporary folder and removed at the end.
// Sizes come from FENNU_BENCH_SEARCH_SIZES (passages, comma-separated; default
// "10000,100000,1000000"). FENNU_BENCH_SEARCH_CACHE_KIB, when set, sizes the page cache of the
// benchmark's connection, to show how much of the cost is reading and decrypting pages. Each
// benchmark is repeated single queries: read median and p95.
#include <benchmark/benchmark.h>

#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "fennu/base/key_store.hpp"
#include "fennu/core/keyword_search.hpp"
#include "fennu/core/library.hpp"
#include "fennu/core/pattern_search.hpp"
#include "fennu/core/query.hpp"

namespace {

using namespace fennu::core;
using fennu::base::MemoryKeyStore;

constexpr int kPassagesPerMemory = 4;
constexpr int kWordsPerPassage = 40;
constexpr int kVocabulary = 20000;
constexpr std::size_t kLimit = 20;

std::filesystem::path private_base() {
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    std::filesystem::path base = runtime != nullptr && *runtime != '\0'
                                     ? std::filesystem::path(runtime)
                                     : std::filesystem::temp_directory_path();
    std::string pattern = (base / "fennu-bench-search-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) {
        std::perror("mkdtemp");
        std::exit(1);
    }
    return pattern;
}

// Pronounceable pseudo-words; a handful of fixed words sit at chosen ranks.
std::vector<std::string> vocabulary() {
    static const char* syllables[] = {"ka", "lo", "mi", "ra", "te", "su", "no", "vi", "de",
                                      "pa", "zo", "li", "ga", "ne", "ro", "ti", "ma", "bu"};
    std::mt19937_64 rng(7);
    std::vector<std::string> words;
    while (words.size() < kVocabulary) {
        std::string w;
        const int n = 2 + static_cast<int>(rng() % 3);
        for (int i = 0; i < n; ++i) w += syllables[rng() % std::size(syllables)];
        words.push_back(std::move(w));
    }
    words[0] = "meeting";   // common: in nearly every passage
    words[60] = "invoice";  // mid-frequency: *voice and inv* candidates
    words[150] = "voice";
    words[400] = "investment";
    words[120] = "quarterly";
    words[130] = "report";
    return words;
}

struct Fixture {
    std::filesystem::path folder;
    MemoryKeyStore keys;
    std::unique_ptr<Library> library;
    double build_seconds = 0;
};

std::unique_ptr<Fixture> build_library(int passages) {
    auto f = std::make_unique<Fixture>();
    f->folder = private_base();
    auto lib = open_library(f->folder / "library", f->keys);
    if (!lib) {
        std::fprintf(stderr, "open: %s\n", lib.error().message().c_str());
        std::exit(1);
    }
    f->library = std::make_unique<Library>(std::move(*lib));
    auto& conn = f->library->conn();
    const auto words = vocabulary();
    // Zipf ranks (exponent 1) by inverse transform over the cumulative weights.
    std::vector<double> cumulative(words.size());
    double total = 0;
    for (std::size_t r = 0; r < words.size(); ++r) cumulative[r] = total += 1.0 / double(r + 1);
    std::mt19937_64 rng(42);
    std::uniform_real_distribution<double> unit(0, total);

    const auto started = std::chrono::steady_clock::now();
    (void)conn.execute_batch("BEGIN");
    auto memory = conn.prepare(
        "INSERT INTO memories (id, source_type, content_hash, created_at, captured_at, "
        "updated_at) VALUES (?1, 'document', ?1, ?2, ?2, ?2)");
    auto chunk = conn.prepare(
        "INSERT INTO chunks (memory_id, kind, ordinal, text) VALUES (?1, 'body', ?2, ?3)");
    if (!memory || !chunk) std::exit(1);
    std::string text;
    for (int p = 0; p < passages; ++p) {
        const std::string id = "mem-" + std::to_string(p / kPassagesPerMemory);
        if (p % kPassagesPerMemory == 0) {
            memory->reset();
            memory->bind(1, id).bind(2, int64_t{1'700'000'000'000} + p);
            if (!memory->run()) std::exit(1);
        }
        text.clear();
        for (int w = 0; w < kWordsPerPassage; ++w) {
            const auto rank = std::lower_bound(cumulative.begin(), cumulative.end(), unit(rng)) -
                              cumulative.begin();
            if (w > 0 && w % 12 == 0) text.push_back('.');
            if (w > 0) text.push_back(' ');
            text += words[std::min<std::size_t>(rank, words.size() - 1)];
        }
        if (p % 10000 == 4321) text += " zanzibar";           // rare: 1 in 10,000
        if (p % 1000 == 17) text += " quarterly report due";  // the phrase: 1 in 1,000
        chunk->reset();
        chunk->bind(1, id).bind(2, p % kPassagesPerMemory).bind(3, text);
        if (!chunk->run()) std::exit(1);
        if (p % 50000 == 49999) {
            (void)conn.execute_batch("COMMIT; BEGIN");
        }
    }
    (void)conn.execute_batch("COMMIT");
    if (const char* cache = std::getenv("FENNU_BENCH_SEARCH_CACHE_KIB")) {
        (void)conn.execute_batch("PRAGMA cache_size = -" + std::to_string(std::stoi(cache)));
    }
    f->build_seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    std::fprintf(stderr, "built %d passages in %.1f s (%.0f MB)\n", passages, f->build_seconds,
                 double(std::filesystem::file_size(f->folder / "library" / "fennu.db")) / 1e6);
    return f;
}

double p95(const std::vector<double>& v) {
    std::vector<double> s = v;
    std::sort(s.begin(), s.end());
    const auto k = static_cast<std::size_t>(std::ceil(0.95 * double(s.size())));
    return s[std::max<std::size_t>(k, 1) - 1];
}

void keyword(benchmark::State& state, Fixture* f, std::string text) {
    std::size_t hits = 0;
    for (auto _ : state) {
        std::chrono::microseconds elapsed{};
        auto r = keyword_search_passes(*f->library, text, true, kLimit, elapsed);
        if (!r) state.SkipWithError(r.error().message().c_str());
        hits = r ? r->size() : 0;
    }
    state.counters["hits"] = double(hits);
}

void pattern(benchmark::State& state, Fixture* f, std::string text) {
    auto parsed = parse_search_query(text, false);
    auto* query = std::get_if<SearchQuery>(&parsed);
    if (query == nullptr) {
        state.SkipWithError("not a pattern query");
        return;
    }
    std::size_t hits = 0;
    for (auto _ : state) {
        auto r = find_pattern_matches(*f->library, *query, kLimit);
        if (!r) state.SkipWithError(r.error().message().c_str());
        hits = r ? r->hits.size() : 0;
    }
    state.counters["hits"] = double(hits);
}

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    std::vector<int> sizes;
    const char* env = std::getenv("FENNU_BENCH_SEARCH_SIZES");
    std::string list = env != nullptr ? env : "10000,100000,1000000";
    for (std::size_t pos = 0; pos < list.size();) {
        const std::size_t comma = std::min(list.find(',', pos), list.size());
        sizes.push_back(std::stoi(list.substr(pos, comma - pos)));
        pos = comma + 1;
    }
    std::vector<std::unique_ptr<Fixture>> fixtures;
    for (int n : sizes) {
        fixtures.push_back(build_library(n));
        Fixture* f = fixtures.back().get();
        std::string suffix = std::to_string(n);
        suffix.insert(suffix.begin(), '/');
        auto add = [&](const std::string& name, auto fn, const std::string& text) {
            benchmark::RegisterBenchmark((name + suffix).c_str(), fn, f, text)
                ->Iterations(1)
                ->Repetitions(60)
                ->ComputeStatistics("p95", p95)
                ->ReportAggregatesOnly(true)
                ->Unit(benchmark::kMillisecond);
        };
        add("keyword_rare", keyword, "zanzibar");
        add("keyword_common", keyword, "meeting");
        add("keyword_typing", keyword, "quarterly rep");
        add("pattern_phrase", pattern, "\"quarterly report\"");
        add("pattern_trigram", pattern, "*voice");
        add("pattern_prefix", pattern, "inv*");
    }
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    for (auto& f : fixtures) {
        f->library.reset();
        std::filesystem::remove_all(f->folder);
    }
    return 0;
}
