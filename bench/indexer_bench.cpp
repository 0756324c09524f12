// The background indexer: throughput of text recognition over screenshots (with the real
// extraction helper) and of passage vectors (with the fake embedding server), each with the
// share of time spent waiting on the other process; and the idle loop's CPU use over a minute
// with nothing to do (goal: under 0.5 % of one core).
//
//   fennu_bench_indexer --benchmark_filter=Idle        the idle minute alone
//   FENNU_BENCH_SCREENSHOTS=100 fennu_bench_indexer    fewer screenshots for a quick look
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>

#include "app/context.hpp"
#include "fake_server.hpp"
#include "fennu/base/key_store.hpp"
#include "fennu/core/asset_store.hpp"
#include "fennu/core/document_import.hpp"
#include "fennu/extract/helper.hpp"
#include "fennu/extract/jobs.hpp"
#include "indexing/steps.hpp"
#include "ingest/chunking.hpp"

namespace {

namespace fs = std::filesystem;
using namespace fennu;
using namespace fennu::desktop;
using Clock = std::chrono::steady_clock;

fs::path temp_folder() {
    const char* base = std::getenv("TMPDIR");
    std::string pattern = std::string(base && *base ? base : "/tmp") + "/fennu-bench-XXXXXX";
    if (!::mkdtemp(pattern.data())) std::abort();
    return pattern;
}

int count_from_env(const char* name, int fallback) {
    const char* v = std::getenv(name);
    return v && *v ? std::atoi(v) : fallback;
}

// An application context over a fresh library, without windows or threads of its own.
struct Fixture {
    fs::path folder = temp_folder();
    base::MemoryKeyStore keys;
    app::AppContext app;
    indexing::Seams seams{.wall_ms = [] { return base::system_clock().now_ms(); },
                          .monotonic = [] { return Clock::now(); },
                          .sleep =
                              [](std::chrono::milliseconds d) {
                                  std::this_thread::sleep_for(d);
                                  return true;
                              },
                          .power = [] { return indexing::PowerReading{}; },
                          .lower_priority = {}};

    Fixture() {
        auto library = core::open_library(folder / "library", keys);
        if (!library) std::abort();
        app.state = std::make_unique<app::AppState>(std::move(*library), std::nullopt, folder);
    }
    ~Fixture() {
        app.search.reset();
        app.state.reset();
        std::error_code ignored;
        fs::remove_all(folder, ignored);
    }
    core::Library& library() { return **app.state->lock_library().value(); }
    static indexing::Tools tools() {
        indexing::Tools tools;
        tools.extract_helper = [] { return std::optional<fs::path>(FENNU_EXTRACT_PATH); };
        return tools;
    }
};

std::string screenshot_bytes(const fs::path& folder) {
    const fs::path path = folder / "shot.png";
    const std::string command =
        "convert -size 1280x800 xc:white -font /usr/share/fonts/truetype/dejavu/DejaVuSans.ttf "
        "-pointsize 28 -fill black -annotate +40+80 'Quarterly Report 2024 revenue by region' "
        "-annotate +40+160 'North 1,204 South 988 East 1,530 West 1,112' -type TrueColor " +
        path.string();
    if (std::system(command.c_str()) != 0) std::abort();
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

void BM_RecogniseScreenshots(benchmark::State& state) {
    const int count = count_from_env("FENNU_BENCH_SCREENSHOTS", 1000);
    for (auto _ : state) {
        state.PauseTiming();
        Fixture f;
        const std::string png = screenshot_bytes(f.folder);
        const std::span bytes(reinterpret_cast<const uint8_t*>(png.data()), png.size());
        for (int i = 0; i < count; ++i) {
            core::NewMemory memory;
            memory.content_hash = std::to_string(i);
            memory.source_type = core::SourceType::Screenshot;
            memory.mime_type = "image/png";
            auto id = core::create_memory(f.library(), memory);
            auto stored = core::store_asset(f.library(), *id, core::AssetRole::Original, bytes);
            if (!id || !stored) std::abort();
            stored->keep();
        }
        // The helper alone on the same picture, for the share of time it takes.
        const extract::ExtractHelper helper{fs::path(FENNU_EXTRACT_PATH), extract::kHelperTimeout,
                                            true};
        const auto helper_start = Clock::now();
        constexpr int kHelperRuns = 5;
        for (int i = 0; i < kHelperRuns; ++i) {
            extract::SpanReader input(bytes);
            extract::BufferSink output;
            if (!extract::run_helper(helper, "ocr", input, output, extract::kOcrOutputCap,
                                     extract::kOcrTimeout))
                std::abort();
        }
        const double helper_each =
            std::chrono::duration<double>(Clock::now() - helper_start).count() / kHelperRuns;
        indexing::LibrarySteps steps(f.app, f.seams, "bench", base::system_clock(), f.tools());
        state.ResumeTiming();

        const auto start = Clock::now();
        int done = 0;
        while (steps.recognise_text()) ++done;
        const double total = std::chrono::duration<double>(Clock::now() - start).count();
        if (done != count) std::abort();
        state.counters["screenshots_per_s"] = done / total;
        state.counters["helper_share"] = std::min(1.0, helper_each * done / total);
    }
}
BENCHMARK(BM_RecogniseScreenshots)->Unit(benchmark::kSecond)->Iterations(1)->UseRealTime();

void BM_EmbedPassages(benchmark::State& state) {
    constexpr int kPassages = 1000;
    for (auto _ : state) {
        state.PauseTiming();
        Fixture f;
        auto runtime = inference::testing::start_fake_embedding(f.folder / "e.gguf", "{}");
        if (!runtime) std::abort();
        inference::SearchRuntimeSeams search;
        search.start = [runtime](const std::optional<fs::path>&) {
            return inference::EmbeddingStatus{inference::EmbeddingStatus::Kind::Ready, runtime};
        };
        search.spawn_thread = [](std::function<void()> work) { work(); };
        f.app.search = std::make_shared<inference::SearchRuntime>(std::nullopt, search);
        f.app.search->start_after(0);
        core::NewMemory memory;
        memory.content_hash = "doc";
        auto id = core::create_memory(f.library(), memory);
        for (int i = 0; i < kPassages; ++i)
            if (!core::insert_chunk(
                    f.library(), *id, "body", i,
                    "A passage of a report about quarterly revenue, number " + std::to_string(i)))
                std::abort();
        // The server alone, for the share of time it takes.
        const auto server_start = Clock::now();
        constexpr int kServerRuns = 50;
        for (int i = 0; i < kServerRuns; ++i)
            if (!runtime->embed(inference::EmbedDocument{std::nullopt, "a passage"})) std::abort();
        const double server_each =
            std::chrono::duration<double>(Clock::now() - server_start).count() / kServerRuns;
        indexing::LibrarySteps steps(f.app, f.seams, "bench", base::system_clock(), f.tools());
        state.ResumeTiming();

        const auto start = Clock::now();
        while (steps.embed()) {
        }
        const double total = std::chrono::duration<double>(Clock::now() - start).count();
        const int64_t stored =
            f.library().conn().query_int64("SELECT count(*) FROM embeddings").value();
        if (stored != kPassages) std::abort();
        state.counters["passages_per_s"] = kPassages / total;
        state.counters["server_share"] = std::min(1.0, server_each * kPassages / total);
    }
}
BENCHMARK(BM_EmbedPassages)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

double process_cpu_seconds() {
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    auto secs = [](const timeval& t) { return t.tv_sec + t.tv_usec / 1e6; };
    return secs(usage.ru_utime) + secs(usage.ru_stime);
}

void BM_IdleLoop(benchmark::State& state) {
    for (auto _ : state) {
        state.PauseTiming();
        Fixture f;
        std::atomic<bool> quitting{false};
        f.seams.sleep = [&quitting](std::chrono::milliseconds d) {
            std::this_thread::sleep_for(d);
            return !quitting.load();
        };
        indexing::LibrarySteps steps(f.app, f.seams, "bench", base::system_clock(), f.tools());
        indexing::Loop loop(steps, f.app.last_search, f.seams);
        state.ResumeTiming();

        const double cpu_before = process_cpu_seconds();
        const auto start = Clock::now();
        std::thread thread([&loop] { loop.run(); });
        std::this_thread::sleep_for(std::chrono::seconds(60));
        quitting.store(true);
        thread.join();
        const double wall = std::chrono::duration<double>(Clock::now() - start).count();
        state.counters["cpu_percent_of_a_core"] =
            100.0 * (process_cpu_seconds() - cpu_before) / wall;
    }
}
BENCHMARK(BM_IdleLoop)->Unit(benchmark::kSecond)->Iterations(1)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
