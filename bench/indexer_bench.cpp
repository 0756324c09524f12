// The background indexer: throughput of text recognition over screenshots (with the real
// extraction helper) and of passage vectors (with the fake embedding server), each with the
// share of time spent waiting on the other process; and the idle loop's CPU use over a minute
// with nothing to do (goal: under 0.5 % of one core). Each beside a reference in the same run.
// One recognition takes the helper most of a second, so 1,000 screenshots run for a quarter of
// an hour; progress goes to stderr. Built with the model programs, passage vectors from the real
// embedding server and a minute of speech through the speech step are measured too.
//
//   fennu_bench_indexer --benchmark_filter=Idle        the idle minute alone
//   FENNU_BENCH_SCREENSHOTS=100 fennu_bench_indexer    fewer screenshots for a quick look
//   FENNU_BENCH_PASSAGES=100 fennu_bench_indexer --benchmark_filter=RealServer
//                                                      fewer passages for the real server
//   FENNU_BENCH_SPEECH_ROUNDS=3                        rounds of the minute of speech
//   fennu_bench_indexer --benchmark_repetitions=3      three rounds
#include <benchmark/benchmark.h>
#include <pthread.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "app/context.hpp"
#include "fake_server.hpp"
#include "fennu/base/key_store.hpp"
#include "fennu/core/asset_store.hpp"
#include "fennu/core/document_import.hpp"
#include "fennu/extract/helper.hpp"
#include "fennu/extract/jobs.hpp"
#include "indexing/steps.hpp"
#include "ingest/chunking.hpp"
#include "real_programs.hpp"
#ifdef FENNU_TEST_MODELS
#include <nlohmann/json.hpp>

#include "fennu/base/sha256.hpp"
#include "fennu/extract/speech.hpp"
#endif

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

struct CpuTimes {
    double self = 0;      // this process: our own code
    double children = 0;  // helpers that ran and were waited for
};

CpuTimes cpu_now() {
    auto secs = [](const timeval& t) { return t.tv_sec + t.tv_usec / 1e6; };
    rusage self{};
    rusage children{};
    ::getrusage(RUSAGE_SELF, &self);
    ::getrusage(RUSAGE_CHILDREN, &children);
    return {secs(self.ru_utime) + secs(self.ru_stime),
            secs(children.ru_utime) + secs(children.ru_stime)};
}

// CPU seconds of the live child processes (a model server that is still running).
double live_children_cpu() {
    double total = 0;
    const long ticks = ::sysconf(_SC_CLK_TCK);
    std::error_code ec;
    for (const auto& task : fs::directory_iterator("/proc/self/task", ec)) {
        std::ifstream list(task.path() / "children");
        for (long pid = 0; list >> pid;) {
            std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
            std::string line;
            std::getline(stat, line);
            const auto close = line.rfind(')');
            if (close == std::string::npos) continue;
            std::istringstream rest(line.substr(close + 2));
            std::string field;
            unsigned long long utime = 0, stime = 0;
            // Fields 3..13 come before utime (14) and stime (15).
            for (int i = 3; i <= 13; ++i) rest >> field;
            rest >> utime >> stime;
            total += static_cast<double>(utime + stime) / ticks;
        }
    }
    return total;
}

double seconds_since(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// Every recognition is one run of the helper, so the reference is the helper alone on the same
// picture, run after every 20th indexed screenshot: a load that changes during the long run
// weighs on both alike.
void BM_RecogniseScreenshots(benchmark::State& state) {
    const int count = count_from_env("FENNU_BENCH_SCREENSHOTS", 1000);
    constexpr int kReferenceEvery = 20;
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
        const extract::ExtractHelper helper{fs::path(FENNU_EXTRACT_PATH), extract::kHelperTimeout,
                                            true};
        indexing::LibrarySteps steps(f.app, f.seams, "bench", base::system_clock(), f.tools());
        state.ResumeTiming();

        double indexer_wall = 0;
        double helper_wall = 0;
        int helper_runs = 0;
        CpuTimes indexer_cpu;
        int done = 0;
        const auto round_start = Clock::now();
        for (;;) {
            const CpuTimes before = cpu_now();
            const auto start = Clock::now();
            const bool worked = steps.recognise_text();
            indexer_wall += seconds_since(start);
            const CpuTimes after = cpu_now();
            indexer_cpu.self += after.self - before.self;
            indexer_cpu.children += after.children - before.children;
            if (!worked) break;
            ++done;
            if (done % kReferenceEvery == 0) {
                extract::SpanReader input(bytes);
                extract::BufferSink output;
                const auto alone = Clock::now();
                if (!extract::run_helper(helper, "ocr", input, output, extract::kOcrOutputCap,
                                         extract::kOcrTimeout))
                    std::abort();
                helper_wall += seconds_since(alone);
                ++helper_runs;
            }
            // Google Benchmark prints only when a benchmark ends: a line now and then shows
            // that a run of a quarter of an hour is moving.
            if (done % 100 == 0)
                std::fprintf(stderr, "  %d of %d screenshots after %.0f s\n", done, count,
                             seconds_since(round_start));
        }
        if (done != count || helper_runs == 0) std::abort();
        const double indexer_each = indexer_wall / done;
        const double helper_each = helper_wall / helper_runs;
        state.counters["screenshots_per_s"] = done / indexer_wall;
        state.counters["s_per_screenshot"] = indexer_each;
        state.counters["ref_helper_alone_s"] = helper_each;
        state.counters["ratio_to_helper"] = indexer_each / helper_each;
        state.counters["helper_wall_share"] = std::min(1.0, helper_each / indexer_each);
        state.counters["helper_cpu_share"] =
            indexer_cpu.children / (indexer_cpu.children + indexer_cpu.self);
        state.counters["own_cpu_ms_each"] = 1e3 * indexer_cpu.self / done;
    }
}
BENCHMARK(BM_RecogniseScreenshots)->Unit(benchmark::kSecond)->Iterations(1)->UseRealTime();

std::string passage_text(int i) {
    return "A passage of a report about quarterly revenue, number " + std::to_string(i);
}

// The search runtime ready with this server, and one document of `passages` passages to embed.
void embedding_work(Fixture& f, const std::shared_ptr<inference::EmbeddingServer>& runtime,
                    int passages) {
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
    for (int i = 0; i < passages; ++i)
        if (!id || !core::insert_chunk(f.library(), *id, "body", i, passage_text(i))) std::abort();
}

// The reference is the fake server alone, asked for the same passages one by one as the
// indexer asks.
void BM_EmbedPassages(benchmark::State& state) {
    constexpr int kPassages = 1000;
    for (auto _ : state) {
        state.PauseTiming();
        Fixture f;
        auto runtime = inference::testing::start_fake_embedding(f.folder / "e.gguf", "{}");
        if (!runtime) std::abort();
        embedding_work(f, runtime, kPassages);
        const auto server_start = Clock::now();
        for (int i = 0; i < kPassages; ++i)
            if (!runtime->embed(inference::EmbedDocument{std::nullopt, passage_text(i)}))
                std::abort();
        const double server_alone = seconds_since(server_start);
        indexing::LibrarySteps steps(f.app, f.seams, "bench", base::system_clock(), f.tools());
        state.ResumeTiming();

        const double self_before = cpu_now().self;
        const double server_cpu_before = live_children_cpu();
        const auto start = Clock::now();
        while (steps.embed()) {
        }
        const double total = seconds_since(start);
        const double own_cpu = cpu_now().self - self_before;
        const double server_cpu = live_children_cpu() - server_cpu_before;
        const int64_t stored =
            f.library().conn().query_int64("SELECT count(*) FROM embeddings").value();
        if (stored != kPassages) std::abort();
        state.counters["passages_per_s"] = kPassages / total;
        state.counters["ref_server_alone_per_s"] = kPassages / server_alone;
        state.counters["ratio_to_server"] = total / server_alone;
        state.counters["server_wall_share"] = std::min(1.0, server_alone / total);
        state.counters["server_cpu_share"] = server_cpu / (server_cpu + own_cpu);
        state.counters["own_cpu_ms_each"] = 1e3 * own_cpu / kPassages;
    }
}
BENCHMARK(BM_EmbedPassages)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

#ifdef FENNU_TEST_MODELS
// The same with the real embedding server: each pass of the indexer (a batch of 8 passages,
// stored) is followed by the same 8 passages sent straight to the server, so a load that comes
// and goes on a shared machine weighs on both alike. Goal: at least 0.9 of the server's rate.
void BM_EmbedPassagesRealServer(benchmark::State& state) {
    const int passages = count_from_env("FENNU_BENCH_PASSAGES", 1000);
    for (auto _ : state) {
        state.PauseTiming();
        Fixture f;
        auto server = bench::start_real_server(inference::ServerKind::Embedding, f.folder);
        auto runtime =
            std::make_shared<inference::EmbeddingServer>(server, "bench", bench::kEmbedWidth);
        embedding_work(f, runtime, passages);
        indexing::LibrarySteps steps(f.app, f.seams, "bench", base::system_clock(), f.tools());
        // A first request of each kind warms the server's caches for both.
        bench::embed_straight(*server, inference::EmbedDocument{std::nullopt, passage_text(0)});
        state.ResumeTiming();

        double indexer = 0;
        double straight = 0;
        int64_t stored = 0;
        int sent = 0;
        for (;;) {
            const auto start = Clock::now();
            const bool worked = steps.embed();
            indexer += seconds_since(start);
            if (!worked) break;
            stored = f.library().conn().query_int64("SELECT count(*) FROM embeddings").value();
            const auto alone = Clock::now();
            for (; sent < stored; ++sent)
                bench::embed_straight(*server,
                                      inference::EmbedDocument{std::nullopt, passage_text(sent)});
            straight += seconds_since(alone);
        }
        if (stored != passages || sent != passages) std::abort();
        state.counters["passages_per_s"] = passages / indexer;
        state.counters["ref_server_alone_per_s"] = passages / straight;
        state.counters["ratio_of_rates"] = straight / indexer;
        state.counters["goal_ratio"] = 0.9;
        state.counters["own_ms_each"] = 1e3 * (indexer - straight) / passages;
    }
}
BENCHMARK(BM_EmbedPassagesRealServer)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();
#endif

#ifdef FENNU_TEST_MODELS
// A minute of speech: espeak-ng's sentence over and over, as a 16 kHz mono WAV.
fs::path minute_of_speech(const fs::path& folder) {
    const fs::path raw = folder / "raw.wav", one = folder / "one.wav", wav = folder / "minute.wav";
    const std::string command =
        "espeak-ng -w '" + raw.string() +
        "' 'The meeting moved to Thursday at nine in the morning. Bring the quarterly numbers and "
        "the notes from the last review.' && sox '" +
        raw.string() + "' -r 16000 -c 1 -b 16 '" + one.string() + "' && sox" +
        [&] {
            std::string repeated;
            for (int i = 0; i < 12; ++i) repeated += " '" + one.string() + "'";
            return repeated;
        }() +
        " '" + wav.string() + "' trim 0 60";
    if (std::system(command.c_str()) != 0) std::abort();
    return wav;
}

// The made speech model whose decoder ends, as the model list's speech entry.
std::string speech_model_list(const fs::path& model) {
    std::ifstream in(bench::kTestModels / "test-models.json");
    auto list = nlohmann::json::parse(in);
    std::ifstream file(model, std::ios::binary);
    const std::string bytes{std::istreambuf_iterator<char>(file), {}};
    for (auto& entry : list["models"]) {
        if (entry["role"] != "speech") continue;
        entry["file"] = model.filename().string();
        entry["size"] = bytes.size();
        entry["sha256"] =
            base::sha256_hex({reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()});
    }
    return list.dump();
}

// A recording of 60 s through the speech step (the helper's conversion to WAV, whisper-cli at
// background priority, the transcript stored) against whisper-cli alone on the same WAV with
// the step's command line and priority. Rounds alternate between the two.
void BM_TranscribeMinute(benchmark::State& state) {
    const int rounds = count_from_env("FENNU_BENCH_SPEECH_ROUNDS", 3);
    const fs::path model = bench::kTestModels / "whisper-ends.bin";
    for (auto _ : state) {
        state.PauseTiming();
        Fixture f;
        f.app.downloads =
            std::make_shared<models::ModelDownloadContext>([](std::function<void()>) {});
        f.app.downloads->setup.models_dir = bench::kTestModels;
        f.app.downloads->setup.manifest_text = speech_model_list(model);
        const fs::path wav = minute_of_speech(f.folder);
        std::ifstream in(wav, std::ios::binary);
        const std::string bytes{std::istreambuf_iterator<char>(in), {}};
        for (int i = 0; i < rounds; ++i) {
            core::NewMemory memory;
            memory.content_hash = std::string(63, 'a') + char('a' + i);
            memory.source_type = core::SourceType::VoiceNote;
            memory.mime_type = "audio/wav";
            memory.byte_size = static_cast<int64_t>(bytes.size());
            auto id = core::create_memory(f.library(), memory);
            if (!id) std::abort();
            auto stored = core::store_asset(
                f.library(), *id, core::AssetRole::Original,
                std::span(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
            if (!stored) std::abort();
            stored->keep();
        }
        indexing::Tools tools = f.tools();
        tools.whisper_cli = [] { return std::optional<fs::path>(bench::kWhisperCli); };
        indexing::LibrarySteps steps(f.app, f.seams, "bench", base::system_clock(), tools);
        if (!steps.speech_ready()) std::abort();
        const std::string alone =
            "nice -n 10 '" + bench::kWhisperCli.string() + "' -m '" + model.string() + "' -f '" +
            wav.string() + "' -l auto -oj -np -t " +
            std::to_string(extract::SpeechRunner(bench::kWhisperCli, model).threads) + " -of '" +
            (f.folder / "alone").string() + "' >/dev/null 2>&1";
        state.ResumeTiming();

        std::vector<double> step_s, alone_s;
        for (int i = 0; i < rounds; ++i) {
            auto start = Clock::now();
            if (std::system(alone.c_str()) != 0) std::abort();
            alone_s.push_back(seconds_since(start));
            start = Clock::now();
            if (!steps.transcribe()) std::abort();
            step_s.push_back(seconds_since(start));
        }
        const int64_t done =
            f.library()
                .conn()
                .query_int64(
                    "SELECT count(*) FROM jobs WHERE kind = 'transcribe' AND state = "
                    "'completed'")
                .value();
        const int64_t passages =
            f.library().conn().query_int64("SELECT count(*) FROM chunks").value();
        if (done != rounds || passages == 0) std::abort();
        std::sort(step_s.begin(), step_s.end());
        std::sort(alone_s.begin(), alone_s.end());
        const double step = step_s[step_s.size() / 2];
        const double reference = alone_s[alone_s.size() / 2];
        state.counters["step_s"] = step;
        state.counters["ref_whisper_cli_alone_s"] = reference;
        state.counters["ratio_to_cli"] = step / reference;
        state.counters["overhead_ms"] = 1e3 * (step - reference);
    }
}
BENCHMARK(BM_TranscribeMinute)->Unit(benchmark::kSecond)->Iterations(1)->UseRealTime();
#endif

double thread_cpu_seconds(pthread_t thread) {
    clockid_t clock{};
    timespec t{};
    if (::pthread_getcpuclockid(thread, &clock) != 0 || ::clock_gettime(clock, &t) != 0)
        std::abort();
    return t.tv_sec + t.tv_nsec / 1e9;
}

// The loop with nothing to do beside the reference in the same minute: a thread that only
// sleeps the loop's idle wait over and over.
void BM_IdleLoop(benchmark::State& state) {
    const int seconds = count_from_env("FENNU_BENCH_IDLE_SECONDS", 60);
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

        const double process_before = cpu_now().self;
        const auto start = Clock::now();
        std::thread thread([&loop] { loop.run(); });
        std::thread reference([&quitting] {
            while (!quitting.load()) std::this_thread::sleep_for(indexing::kIdleSleep);
        });
        // Read from the threads themselves just before they end, once the minute is over.
        std::this_thread::sleep_for(std::chrono::seconds(seconds));
        const double loop_cpu = thread_cpu_seconds(thread.native_handle());
        const double reference_cpu = thread_cpu_seconds(reference.native_handle());
        const double wall = seconds_since(start);
        const double process_cpu = cpu_now().self - process_before;
        quitting.store(true);
        thread.join();
        reference.join();
        state.counters["loop_cpu_percent_of_a_core"] = 100.0 * loop_cpu / wall;
        state.counters["process_cpu_percent"] = 100.0 * process_cpu / wall;
        state.counters["ref_sleeper_cpu_percent"] = 100.0 * reference_cpu / wall;
        state.counters["goal_percent"] = 0.5;
    }
}
BENCHMARK(BM_IdleLoop)->Unit(benchmark::kSecond)->Iterations(1)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
