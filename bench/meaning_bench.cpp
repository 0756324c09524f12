// Search by meaning over 50k, 250k and 1M stored vectors: our latency against a plain 8-thread
// int8 scan and a plain read of the same bytes in the same run, and the refresh rate.
#include <benchmark/benchmark.h>
#include <immintrin.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "fennu/base/key_store.hpp"
#include "fennu/core/library.hpp"
#include "fennu/core/meaning_search.hpp"
#include "fennu/core/settings.hpp"
#include "fennu/core/vector_index.hpp"
#include "meaning/scan_workers.hpp"
#include "meaning/vector_scan.hpp"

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

// CPU time of all the process's threads: the work done, which a busy machine's waiting does not
// stretch.
double process_cpu_seconds() {
    timespec ts{};
    ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return double(ts.tv_sec) + double(ts.tv_nsec) * 1e-9;
}

double percentile(std::vector<double> v, double p) {
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, static_cast<std::size_t>(p * double(v.size() - 1) + 0.5))];
}

double median(std::vector<double> v) {
    return percentile(std::move(v), 0.5);
}

double load_average() {
    double load[1] = {0};
    return ::getloadavg(load, 1) == 1 ? load[0] : -1;
}

// The eight 32-bit lanes added up, plainly.
__attribute__((target("avx2"))) int32_t lane_sum(__m256i v) {
    alignas(32) int32_t lanes[8];
    _mm256_store_si256(reinterpret_cast<__m256i*>(lanes), v);
    int32_t sum = 0;
    for (int32_t x : lanes) sum += x;
    return sum;
}

// The reference scan: the plainest int8 dot product of the query with every row, each thread
// keeping its largest sum, written here apart from the library's kernels.
__attribute__((target("avx512f,avx512bw,avx512vnni"))) int32_t plain_scan_vnni(const int8_t* q,
                                                                               const int8_t* rows,
                                                                               std::size_t count) {
    const __m512i flip = _mm512_set1_epi8(static_cast<char>(0x80));
    int32_t best = std::numeric_limits<int32_t>::min();
    __m512i qv[4];
    for (int i = 0; i < 4; ++i) qv[i] = _mm512_loadu_si512(q + 64 * i);
    for (std::size_t r = 0; r < count; ++r) {
        __m512i acc = _mm512_setzero_si512();
        for (int i = 0; i < 4; ++i)
            acc = _mm512_dpbusd_epi32(
                acc, _mm512_xor_si512(_mm512_loadu_si512(rows + r * 256 + 64 * i), flip), qv[i]);
        // Zero-masked extracts: GCC 12 warns on the plain ones' undefined source.
        const __m256i h = _mm256_add_epi32(_mm512_maskz_extracti64x4_epi64(0xFF, acc, 0),
                                           _mm512_maskz_extracti64x4_epi64(0xFF, acc, 1));
        best = std::max(best, lane_sum(h));
    }
    return best;
}

__attribute__((target("avx2"))) int32_t plain_scan_avx2(const int8_t* q, const int8_t* rows,
                                                        std::size_t count) {
    const __m256i ones = _mm256_set1_epi16(1);
    int32_t best = std::numeric_limits<int32_t>::min();
    for (std::size_t r = 0; r < count; ++r) {
        __m256i acc = _mm256_setzero_si256();
        for (int i = 0; i < 8; ++i) {
            const __m256i qv = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(q + 32 * i));
            const __m256i row =
                _mm256_loadu_si256(reinterpret_cast<const __m256i*>(rows + r * 256 + 32 * i));
            const __m256i p = _mm256_maddubs_epi16(_mm256_abs_epi8(qv), _mm256_sign_epi8(row, qv));
            acc = _mm256_add_epi32(acc, _mm256_madd_epi16(p, ones));
        }
        best = std::max(best, lane_sum(acc));
    }
    return best;
}

int32_t plain_scan(const int8_t* q, const int8_t* rows, std::size_t count) {
    if (__builtin_cpu_supports("avx512vnni")) return plain_scan_vnni(q, rows, count);
    return plain_scan_avx2(q, rows, count);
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

// Both references run on a persistent set of threads split into the search's slices, so only
// the work differs.
template <typename Work>
double timed_slices(ScanWorkers& workers, std::size_t rows, Work&& work) {
    const auto slices = vector_scan::plan_slices(rows, vector_scan::online_processors());
    std::vector<int64_t> sink(slices.size());
    const auto start = Clock::now();
    workers.run(slices.size(), [&](std::size_t j) {
        sink[j] = work(slices[j].begin, slices[j].end - slices[j].begin);
    });
    benchmark::DoNotOptimize(sink.data());
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// Ours (the whole search, and its scan for candidates alone) against the plain 8-thread scan and
// a read of the same bytes, in rounds of many queries each; medians per round.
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

    constexpr int kRounds = 3;
    constexpr int kQueries = 40;
    std::vector<QueryVector> queries;
    ScanWorkers reference_workers;
    std::vector<double> select_cpu_r, scan_cpu_r;
    std::vector<double> ours_r, select_r, scan_r, read_r, p95_r;
    std::size_t hits = 0;
    // Opens the reader connections and fills their page caches first, as a while of use leaves
    // them: until a cache is full, every page it reads takes fresh memory and its page faults.
    for (int i = 0; i < 600; ++i) {
        SearchTimings timings;
        QueryVector warm{std::string(kModel), f.random_unit(), false};
        if (!search_by_meaning(*f.lib, warm, "warm", 60, timings)) std::abort();
    }
    const double load_before = load_average();
    for (auto _ : state) {
        for (int round = 0; round < kRounds; ++round) {
            // Each query in turn through ours and the references, so a change in the machine's
            // load falls on all alike.
            std::vector<double> ours, select, scan, read;
            // New queries every round: a query asked again would find the rows it re-reads in the
            // connections' page caches, which a person's next query does not.
            queries.clear();
            for (int i = 0; i < kQueries; ++i)
                queries.push_back(QueryVector{std::string(kModel), f.random_unit(), false});
            for (const auto& query : queries) {
                auto run_ours = [&] {
                    SearchTimings timings;
                    const auto start = Clock::now();
                    auto result = search_by_meaning(*f.lib, query, "bench", 60, timings);
                    ours.push_back(std::chrono::duration<double>(Clock::now() - start).count());
                    if (!result) {
                        state.SkipWithError(result.error().message().c_str());
                        return false;
                    }
                    hits = result->size();
                    return true;
                };
                // Alternate which runs first, so neither side gains from the caches the other
                // left warm.
                const bool ours_first = (&query - queries.data()) % 2 == 0;
                if (ours_first && !run_ours()) return;
                {
                    auto g = VectorIndex::lock(*f.lib);
                    const int8_t* values = g->values().data();
                    const auto q = quantise_vector(query.values);
                    const auto select_start = Clock::now();
                    const double select_cpu = process_cpu_seconds();
                    auto c = vector_scan::best_memories(
                        f.lib->scan_workers(), vector_scan::view_of(*g), q,
                        [](const VectorRow&) { return false; }, 120);
                    select.push_back(
                        std::chrono::duration<double>(Clock::now() - select_start).count());
                    select_cpu_r.push_back(process_cpu_seconds() - select_cpu);
                    benchmark::DoNotOptimize(c.data());
                    const double scan_cpu = process_cpu_seconds();
                    scan.push_back(timed_slices(reference_workers, vectors, [&](auto b, auto n) {
                        return plain_scan(q.values.data(), values + b * kVectorWidth, n);
                    }));
                    scan_cpu_r.push_back(process_cpu_seconds() - scan_cpu);
                    read.push_back(timed_slices(reference_workers, vectors, [&](auto b, auto n) {
                        return int64_t(read_bytes(values + b * kVectorWidth, n * kVectorWidth));
                    }));
                }
                if (!ours_first && !run_ours()) return;
            }
            p95_r.push_back(percentile(ours, 0.95));
            ours_r.push_back(median(ours));
            select_r.push_back(median(select));
            scan_r.push_back(median(scan));
            read_r.push_back(median(read));
        }
    }
    const double load_after = load_average();
    std::printf("meaning search at %zu vectors, %d rounds of %d queries (load %.2f -> %.2f)\n",
                vectors, kRounds, kQueries, load_before, load_after);
    std::printf(
        "  round   ours ms  candidates ms  plain scan ms  read ms  ours/scan  candidates/scan  "
        "scan/read\n");
    for (std::size_t r = 0; r < ours_r.size(); ++r)
        std::printf("  %5zu  %8.2f  %13.2f  %13.2f  %7.2f  %9.2f  %15.2f  %9.2f\n", r + 1,
                    ours_r[r] * 1e3, select_r[r] * 1e3, scan_r[r] * 1e3, read_r[r] * 1e3,
                    ours_r[r] / scan_r[r], select_r[r] / scan_r[r], scan_r[r] / read_r[r]);
    std::printf(
        "  CPU per query (all threads): candidates %.2f ms, plain scan %.2f ms, ratio %.2f\n",
        median(select_cpu_r) * 1e3, median(scan_cpu_r) * 1e3,
        median(select_cpu_r) / median(scan_cpu_r));
    state.counters["hits"] = double(hits);
    state.counters["ours_ms"] = median(ours_r) * 1e3;
    state.counters["ours_p95_ms"] = median(p95_r) * 1e3;
    state.counters["candidates_ms"] = median(select_r) * 1e3;
    state.counters["scan_ms"] = median(scan_r) * 1e3;
    state.counters["read_ms"] = median(read_r) * 1e3;
    state.counters["ours_over_scan"] = median(ours_r) / median(scan_r);
    state.counters["candidates_over_scan"] = median(select_r) / median(scan_r);
    state.counters["load"] = load_after;
}
BENCHMARK(BM_SearchByMeaning)
    ->Arg(50'000)
    ->Arg(250'000)
    ->Arg(1'000'000)
    ->Iterations(1)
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
