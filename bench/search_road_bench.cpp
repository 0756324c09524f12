// The whole road of one search_memories call, from the decoded command to its reply text, over
// generated libraries of 10,000 and 100,000 memories with a vector each: a rare word, a common
// word and a pattern. Per stage (parse, word search, pattern search, meaning search, fusion,
// summaries, JSON) from the search's own timing record, medians over repeated calls. The
// reference, measured in the same run, is the library's word search alone for the same text.
//
// With --real, the query's vector comes from the real embedding server on the made model (the
// remembered vectors of recent searches are pushed out before each call, so every call asks
// the server), and the table sets the meaning step (query vector and scan) beside the same
// embedding request sent straight to the server.
//   fennu_bench_search_road [--real] [sizes, comma-separated; default 10000,100000]
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "bridge/reply.hpp"
#include "fennu/base/key_store.hpp"
#include "fennu/base/log.hpp"
#include "fennu/core/keyword_search.hpp"
#include "fennu/core/query.hpp"
#include "fennu/core/vector_index.hpp"
#include "generated_library.hpp"
#include "meaning_test_support.hpp"
#include "real_programs.hpp"
#include "search/search.hpp"

namespace {

using namespace fennu;
using Clock = std::chrono::steady_clock;
constexpr int kRuns = 30;
constexpr int kRealRuns = 10;
using bench::fill;
using bench::private_folder;
constexpr std::string_view kModel = core::testing::kModel;

double ms(Clock::duration d) {
    return std::chrono::duration<double, std::milli>(d).count();
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

struct Stages {
    std::map<std::string, std::vector<double>> fields;
    std::vector<double> parse, json, total, reference;
};

#ifdef FENNU_TEST_MODELS
// Every call of the real road asks the server for its query's vector; the reference is the same
// request alone, right after.
void run_real(int size) {
    const auto folder = private_folder();
    base::MemoryKeyStore keys;
    auto opened = core::open_library(folder / "library", keys);
    if (!opened) std::exit(1);
    fill(*opened, size);
    desktop::app::AppState state(std::move(*opened), std::nullopt, std::nullopt);
    desktop::indexing::SearchStamp stamp;
    desktop::search::SearchSeams seams;
    auto server = bench::start_real_server(inference::ServerKind::Embedding, folder);
    auto runtime = std::make_shared<inference::EmbeddingServer>(server, std::string(kModel),
                                                                bench::kEmbedWidth);
    seams.embedding_status = [runtime] {
        return inference::EmbeddingStatus{inference::EmbeddingStatus::Kind::Ready, runtime};
    };
    seams.now_ms = [] { return int64_t{1'800'000'000'000}; };
    std::vector<std::thread> workers;
    seams.start_thread = [&workers](std::string, std::function<void()> work) {
        workers.emplace_back(std::move(work));
    };
    seams.second_look_models_ready = [] { return false; };
    // The search waits for the vector as long as the request takes: the step is measured whole
    // even when the server is slower than the search's usual wait.
    seams.vector_wait = std::chrono::seconds(60);
    desktop::search::SearchCommands commands(state, nullptr, stamp, seams);
    {
        auto access = state.lock_library().value();
        auto& lib = ***&access;
        (void)core::VectorIndex::lock(lib)->refresh(lib.conn(), kModel, 1 << 30);
    }
    auto forget_queries = [&state] {
        auto access = state.lock_library().value();
        auto& lib = ***&access;
        auto index = core::VectorIndex::lock(lib);
        for (int i = 0; i < 32; ++i)
            index->remember(kModel, "filler " + std::to_string(i),
                            core::testing::random_unit_vector(i));
    };

    auto sink = std::make_shared<base::log::MemorySink>();
    base::log::SinkScope scope(sink);
    std::printf("\n%d memories, real embedding server (median of %d calls, ms)\n", size, kRealRuns);
    std::printf("%-10s %9s %9s %9s %9s %9s %9s\n", "query", "q-vector", "scan", "meaning", "embed",
                "ratio", "total");
    for (const std::string query : {"zanzibar", "meeting"}) {
        std::vector<double> total, alone;
        // This query's records come after those of the one before.
        const std::size_t seen = sink->lines().size();
        for (int r = 0; r < kRealRuns + 1; ++r) {
            forget_queries();
            const auto t0 = Clock::now();
            desktop::search::Json reply =
                commands.search_memories({query, 20, std::nullopt, std::nullopt});
            const auto t1 = Clock::now();
            for (auto& w : workers) w.join();
            workers.clear();
            if (reply.value("meaningPending", false)) bench::fail("the query vector came late");
            const auto e0 = Clock::now();
            bench::embed_straight(*server, inference::EmbedQuery{query});
            const auto e1 = Clock::now();
            if (r == 0) continue;  // warm-up
            total.push_back(ms(t1 - t0));
            alone.push_back(ms(e1 - e0));
        }
        std::map<std::string, std::vector<double>> fields;
        const auto lines = sink->lines();
        for (std::size_t i = seen; i < lines.size(); ++i)
            if (lines[i].message == "search timings")
                for (const auto& f : lines[i].fields) fields[f.name].push_back(std::stod(f.value));
        // The first call was the warm-up.
        for (auto& [name, values] : fields) values.erase(values.begin());
        std::vector<double> meaning;
        for (std::size_t i = 0; i < fields["query_vector_ms"].size(); ++i)
            meaning.push_back(fields["query_vector_ms"][i] + fields["vector_scan_ms"][i]);
        const double step = median(meaning);
        const double reference = median(alone);
        std::printf("%-10s %9.3f %9.3f %9.3f %9.3f %9.2f %9.3f\n", query.c_str(),
                    median(fields["query_vector_ms"]), median(fields["vector_scan_ms"]), step,
                    reference, reference > 0 ? step / reference : 0.0, median(total));
    }
    std::filesystem::remove_all(folder);
}
#endif

void run(int size) {
    const auto folder = private_folder();
    base::MemoryKeyStore keys;
    auto opened = core::open_library(folder / "library", keys);
    if (!opened) std::exit(1);
    const auto build_start = Clock::now();
    fill(*opened, size);
    std::fprintf(stderr, "built %d memories in %.1f s\n", size,
                 ms(Clock::now() - build_start) / 1000);
    desktop::app::AppState state(std::move(*opened), std::nullopt, std::nullopt);
    desktop::indexing::SearchStamp stamp;
    desktop::search::SearchSeams seams;
    auto runtime = std::make_shared<inference::EmbeddingServer>(nullptr, std::string(kModel), 256);
    seams.embedding_status = [runtime] {
        return inference::EmbeddingStatus{inference::EmbeddingStatus::Kind::Ready, runtime};
    };
    seams.now_ms = [] { return int64_t{1'800'000'000'000}; };
    seams.start_thread = [](std::string, std::function<void()> work) { work(); };
    seams.second_look_models_ready = [] { return false; };
    desktop::search::SearchCommands commands(state, nullptr, stamp, seams);
    {
        auto access = state.lock_library().value();
        auto& lib = ***&access;
        (void)core::VectorIndex::lock(lib)->refresh(lib.conn(), kModel, 1 << 30);
        for (const char* text : {"zanzibar", "meeting"})
            core::VectorIndex::lock(lib)->remember(kModel, text,
                                                   core::testing::random_unit_vector(999'999));
    }

    auto sink = std::make_shared<base::log::MemorySink>();
    base::log::SinkScope scope(sink);
    std::printf("\n%d memories (median of %d calls, ms)\n", size, kRuns);
    std::printf("%-10s %8s %8s %8s %8s %8s %8s %8s %8s %8s %8s\n", "query", "parse", "words",
                "pattern", "meaning", "fusion", "summary", "json", "total", "wordref", "ratio");
    for (const std::string query : {"zanzibar", "meeting", "w7919*"}) {
        Stages s;
        const bool pattern = query.find('*') != std::string::npos;
        // This query's records come after those of the one before (a sink put in per query
        // would be left behind when its scope ends).
        const std::size_t seen = sink->lines().size();
        for (int r = 0; r < kRuns + 1; ++r) {
            const auto t0 = Clock::now();
            auto parsed = core::parse_search_query(query, false);
            const auto t1 = Clock::now();
            desktop::search::Json reply =
                commands.search_memories({query, 20, std::nullopt, std::nullopt});
            const auto t2 = Clock::now();
            const auto text = desktop::bridge::to_answer(reply);
            const auto t3 = Clock::now();
            (void)parsed;
            (void)text;
            if (r == 0) continue;  // warm-up
            s.parse.push_back(ms(t1 - t0));
            s.json.push_back(ms(t3 - t2));
            s.total.push_back(ms(t3 - t0));
            if (!pattern) {
                auto access = state.lock_library().value();
                std::chrono::microseconds elapsed{0};
                const auto w0 = Clock::now();
                (void)core::keyword_search_passes(***&access, query, true, 20, elapsed);
                s.reference.push_back(ms(Clock::now() - w0));
            }
        }
        const auto lines = sink->lines();
        // The first call was the warm-up.
        bool warm_up = true;
        for (std::size_t i = seen; i < lines.size(); ++i) {
            if (lines[i].message != "search timings") continue;
            if (std::exchange(warm_up, false)) continue;
            for (const auto& f : lines[i].fields) s.fields[f.name].push_back(std::stod(f.value));
        }
        const double words = median(s.fields["words_ms"]);
        const double scan = median(s.fields["vector_scan_ms"]);
        const double details = median(s.fields["details_ms"]);
        const double body = median(s.fields["total_ms"]);
        // What the body spent beyond word search, meaning scan and details: choosing and fusing.
        const double fusion =
            std::max(0.0, body - words - scan - details - median(s.fields["lock_wait_ms"]) -
                              median(s.fields["query_vector_ms"]));
        const double reference = median(s.reference);
        std::printf("%-10s %8.3f %8.3f %8.3f %8.3f %8.3f %8.3f %8.3f %8.3f %8.3f %8.2f\n",
                    query.c_str(), median(s.parse), pattern ? 0.0 : words, pattern ? words : 0.0,
                    scan, fusion, details, median(s.json), median(s.total), reference,
                    reference > 0 ? median(s.total) / reference : 0.0);
    }
    std::filesystem::remove_all(folder);
}

}  // namespace

int main(int argc, char** argv) {
    std::setvbuf(stdout, nullptr, _IOLBF, 0);  // each table line as it is measured
    if (argc > 1 && std::string_view(argv[1]) == "--real") {
#ifdef FENNU_TEST_MODELS
        for (int size : fennu::bench::sizes_from(argc - 1, argv + 1)) run_real(size);
        return 0;
#else
        std::fprintf(stderr, "built without the model programs\n");
        return 1;
#endif
    }
    for (int size : fennu::bench::sizes_from(argc, argv)) run(size);
    return 0;
}
