// Search by meaning over 50k, 250k and 1M stored vectors: latency (median, p95), the scan rate
// per core next to a plain read of the same bytes with the same threads, and the refresh rate.
#include <benchmark/benchmark.h>
#include <immintrin.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "fennu/base/key_store.hpp"
#include "fennu/core/library.hpp"
#include "fennu/core/meaning_search.hpp"
#include "fennu/core/settings.hpp"
#include "fennu/core/vector_index.hpp"

namespace {

using namespace fennu::core;
using fennu::base::MemoryKeyStore;
using Clock = std::chrono::steady_clock;

constexpr std::string_view kModel = "bench-embed-256";
constexpr int kVectorsPerMemory = 4;  // one picture and three video frames

struct Fixture {
    std::filesystem::path folder;
    MemoryKeyStore keys;
    std::unique_ptr<Library> lib;
    std::size_t stored = 0;
    uint64_t rng = 0x9E3779B97F4A7C15ull;

    Fixture() {
        const char* base = std::getenv("TMPDIR");
        std::string pattern = std::string(base && *base ? base : "/tmp") + "/fennu-bench-XXXXXX";
        if (!::mkdtemp(pattern.data())) std::abort();
        folder = pattern;
        auto opened = open_library(folder / "library", keys);
        if (!opened) std::abort();
        lib = std::make_unique<Library>(std::move(*opened));
    }
    ~Fixture() {
        lib.reset();
        std::filesystem::remove_all(folder);
    }

    float next_value() {
        rng ^= rng << 13;
        rng ^= rng >> 7;
        rng ^= rng << 17;
        return static_cast<float>(static_cast<int64_t>(rng >> 40) - (1 << 23)) / float(1 << 23);
    }
    std::vector<float> random_unit() {
        std::vector<float> v(kVectorWidth);
        double s = 0;
        for (float& x : v) {
            x = next_value();
            s += double(x) * x;
        }
        for (float& x : v) x = float(x / std::sqrt(s));
        return v;
    }

    void grow_to(std::size_t vectors) {
        auto& conn = lib->conn();
        if (!conn.execute_batch("BEGIN")) std::abort();
        auto memory = conn.prepare(
            "INSERT INTO memories (id, source_type, content_hash, created_at, captured_at, "
            "updated_at) VALUES (?1, 'document', ?1, 0, 0, 0)");
        auto vector = conn.prepare(
            "INSERT INTO embeddings (memory_id, part, model, dim, vector, start_ms) "
            "VALUES (?1, ?2, ?3, 256, ?4, ?5)");
        if (!memory || !vector) std::abort();
        std::vector<uint8_t> blob(kVectorBytes);
        for (; stored < vectors; ++stored) {
            const std::string id = "memory-" + std::to_string(stored / kVectorsPerMemory);
            const int k = static_cast<int>(stored % kVectorsPerMemory);
            if (k == 0) {
                memory->reset();
                if (!memory->bind(1, id).run()) std::abort();
            }
            auto v = random_unit();
            std::memcpy(blob.data(), v.data(), blob.size());
            vector->reset();
            vector->bind(1, id)
                .bind(2, k == 0 ? "image" : "frame")
                .bind(3, kModel)
                .bind_blob(4, blob);
            if (k == 0)
                vector->bind_null(5);
            else
                vector->bind(5, int64_t{1000} * k);
            if (!vector->run()) std::abort();
        }
        if (!conn.execute_batch("COMMIT")) std::abort();
        // A library at rest has its write-ahead log folded back into the database.
        if (!checkpoint_wal(conn)) std::abort();
    }
};

Fixture& fixture() {
    static Fixture f;
    return f;
}

// CPU time of all threads: per-core rates that a busy machine's waiting does not distort.
double process_cpu_seconds() {
    timespec ts{};
    ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return double(ts.tv_sec) + double(ts.tv_nsec) * 1e-9;
}

double percentile(std::vector<double> v, double p) {
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, static_cast<std::size_t>(p * double(v.size() - 1) + 0.5))];
}

std::size_t scan_threads(std::size_t rows) {
    const long online = ::sysconf(_SC_NPROCESSORS_ONLN);
    const std::size_t t = std::clamp<std::size_t>(online > 0 ? std::size_t(online) : 1, 1, 8);
    const std::size_t chunk = std::max((rows + t - 1) / t, std::size_t{20'000});
    return (rows + chunk - 1) / chunk;
}

__attribute__((target("avx2"))) uint64_t read_bytes_avx2(const int8_t* data, std::size_t n) {
    __m256i acc = _mm256_setzero_si256();
    for (std::size_t i = 0; i + 32 <= n; i += 32)
        acc = _mm256_add_epi64(acc, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(data + i)));
    alignas(32) uint64_t lanes[4];
    _mm256_store_si256(reinterpret_cast<__m256i*>(lanes), acc);
    return lanes[0] + lanes[1] + lanes[2] + lanes[3];
}

uint64_t read_bytes(const int8_t* data, std::size_t n) {
    if (__builtin_cpu_supports("avx2")) return read_bytes_avx2(data, n);
    uint64_t sum = 0;
    for (std::size_t i = 0; i < n; ++i) sum += static_cast<uint8_t>(data[i]);
    return sum;
}

// The same bytes, split like the scan, read by the same number of threads.
double sequential_read_seconds(std::span<const int8_t> values, std::size_t threads) {
    const std::size_t rows = values.size() / kVectorWidth;
    const std::size_t chunk = (rows + threads - 1) / threads;
    std::vector<uint64_t> sink(threads);
    const auto start = Clock::now();
    std::vector<std::thread> workers;
    for (std::size_t j = 1; j < threads; ++j)
        workers.emplace_back([&, j] {
            const std::size_t b = j * chunk, e = std::min(rows, b + chunk);
            sink[j] = read_bytes(values.data() + b * kVectorWidth, (e - b) * kVectorWidth);
        });
    sink[0] = read_bytes(values.data(), std::min(rows, chunk) * kVectorWidth);
    for (auto& w : workers) w.join();
    benchmark::DoNotOptimize(sink.data());
    return std::chrono::duration<double>(Clock::now() - start).count();
}

void BM_SearchByMeaning(benchmark::State& state) {
    auto& f = fixture();
    const auto vectors = static_cast<std::size_t>(state.range(0));
    f.grow_to(vectors);

    // Load the copy fully first: a search reads at most 10,000 new rows.
    {
        auto g = VectorIndex::lock(*f.lib);
        while (true) {
            auto more = g->refresh(f.lib->conn(), kModel, kSearchRefreshLimit);
            if (!more) {
                state.SkipWithError(more.error().message().c_str());
                return;
            }
            if (!*more) break;
        }
    }

    QueryVector query{std::string(kModel), f.random_unit(), false};
    std::vector<double> latencies, cpu;
    std::size_t hits = 0;
    for (auto _ : state) {
        SearchTimings timings;
        const auto start = Clock::now();
        const double cpu_start = process_cpu_seconds();
        auto result = search_by_meaning(*f.lib, query, "bench", 60, timings);
        cpu.push_back(process_cpu_seconds() - cpu_start);
        latencies.push_back(std::chrono::duration<double>(Clock::now() - start).count());
        if (!result) {
            state.SkipWithError(result.error().message().c_str());
            return;
        }
        hits = result->size();
    }

    const std::size_t threads = scan_threads(vectors);
    std::vector<double> reads, read_cpu;
    {
        auto g = VectorIndex::lock(*f.lib);
        for (int i = 0; i < 15; ++i) {
            const double cpu_start = process_cpu_seconds();
            reads.push_back(sequential_read_seconds(g->values(), threads));
            read_cpu.push_back(process_cpu_seconds() - cpu_start);
        }
    }
    const double median = percentile(latencies, 0.5);
    const double read_median = percentile(reads, 0.5);
    state.counters["hits"] = double(hits);
    state.counters["threads"] = double(threads);
    state.counters["median_ms"] = median * 1e3;
    state.counters["p95_ms"] = percentile(latencies, 0.95) * 1e3;
    state.counters["scan_vec_per_s_core"] = double(vectors) / (median * double(threads));
    state.counters["read_vec_per_s_core"] = double(vectors) / (read_median * double(threads));
    state.counters["scan_over_read"] = read_median / median;
    state.counters["scan_vec_per_cpu_s"] = double(vectors) / percentile(cpu, 0.5);
    state.counters["read_vec_per_cpu_s"] = double(vectors) / percentile(read_cpu, 0.5);
}
BENCHMARK(BM_SearchByMeaning)
    ->Arg(50'000)
    ->Arg(250'000)
    ->Arg(1'000'000)
    ->Iterations(60)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// Loading every stored vector into a new copy, 10,000 rows a refresh as a search would.
void BM_RefreshLoad(benchmark::State& state) {
    auto& f = fixture();
    f.grow_to(static_cast<std::size_t>(state.range(0)));
    std::size_t rows = 0;
    for (auto _ : state) {
        VectorIndex index;
        while (true) {
            auto more = index.refresh(f.lib->conn(), kModel, kSearchRefreshLimit);
            if (!more) {
                state.SkipWithError(more.error().message().c_str());
                return;
            }
            if (!*more) break;
        }
        rows = index.rows().size();
    }
    state.counters["vectors_loaded_per_s"] =
        benchmark::Counter(double(rows), benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_RefreshLoad)
    ->Arg(1'000'000)
    ->Iterations(2)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace
