// The folder watcher's cost per file: the first pass over a folder of small text files (walk,
// read, store) and a pass over the same folder when nothing changed (a status read and a map
// look-up per file, nothing written). File import of 10,000 small text files and of 1,000 photos:
// time per file and the share of it spent in the extraction helper. The watcher's CPU while idle
// over a folder of 100,000 files (goal: no periodic full walk while nothing changes). File import
// of 2,000 documents with twenty searches running all along, beside the same import alone: the
// rate of each, their ratio, and the largest the write-ahead log grew.
//
//   FENNU_BENCH_WATCH_FILES=20000 fennu_bench_import --benchmark_filter=Idle   a smaller folder
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>

#include "app/state.hpp"
#include "fennu/base/key_store.hpp"
#include "fennu/core/keyword_search.hpp"
#include "fennu/core/watched_folders.hpp"
#include "fennu/extract/jobs.hpp"
#include "fennu/platform/file_access.hpp"
#include "import/import_file.hpp"
#include "import/watcher.hpp"

namespace {

namespace fs = std::filesystem;
using namespace fennu;

class NoLauncher final : public platform::DesktopLauncher {
  public:
    bool open_uri(const std::string&) override { return false; }
    bool show_item(const std::string&) override { return false; }
};

struct Bench {
    fs::path root =
        fs::temp_directory_path() / ("fennu-bench-import-" + std::to_string(::getpid()));
    base::MemoryKeyStore keys;
    std::unique_ptr<desktop::app::AppState> state;
    desktop::import::ImportSeams seams;

    explicit Bench(int files) {
        fs::create_directories(root / "watched");
        for (int i = 0; i < files; ++i)
            std::ofstream(root / "watched" / ("note-" + std::to_string(i) + ".txt"))
                << "a small note number " << i << " about the harbour\n";
        auto library = core::open_library(root / "library", keys);
        state = std::make_unique<desktop::app::AppState>(std::move(*library), std::nullopt,
                                                         root / "library");
        seams.files = std::make_shared<platform::LinuxFileAccess>(std::make_shared<NoLauncher>());
        seams.document_extractor = [] { return extract::document_extractor(); };
        seams.media_prober = [] { return extract::media_prober(); };
        seams.monotonic_ms = [] { return int64_t{0}; };
        auto access = state->lock_library();
        auto bookmark = seams.files->make_bookmark((root / "watched").string());
        (void)core::insert_watched_folder(**(*access), *bookmark, "watched");
    }
    ~Bench() {
        state.reset();
        fs::remove_all(root);
    }
};

using Clock = std::chrono::steady_clock;

// Forwards to the helper's operations and adds up the time spent in them.
class TimedExtractor final : public core::DocumentExtractor {
  public:
    TimedExtractor(std::unique_ptr<core::DocumentExtractor> inner, std::atomic<int64_t>& spent_ns)
        : inner_(std::move(inner)), spent_ns_(spent_ns) {}
    std::expected<std::string, core::DocumentError> extract_document_text(
        platform::DocumentKind kind, std::span<const uint8_t> bytes) const override {
        const auto start = Clock::now();
        auto out = inner_->extract_document_text(kind, bytes);
        spent_ns_ += (Clock::now() - start).count();
        return out;
    }
    std::optional<core::PhotoInfo> read_photo_info(std::span<const uint8_t> bytes) const override {
        const auto start = Clock::now();
        auto out = inner_->read_photo_info(bytes);
        spent_ns_ += (Clock::now() - start).count();
        return out;
    }

  private:
    std::unique_ptr<core::DocumentExtractor> inner_;
    std::atomic<int64_t>& spent_ns_;
};

class ListPickers final : public desktop::import::Pickers {
  public:
    std::vector<std::string> files;
    std::optional<std::vector<std::string>> pick_files(
        const desktop::import::FileFilter&) override {
        return files;
    }
    std::optional<std::string> pick_folder() override { return std::nullopt; }
    bool confirm(const desktop::app::ConfirmTexts&) override { return false; }
};

// File import of `make(i)`'s files, per file, with the helper's share of the time.
template <typename Make>
void import_files(benchmark::State& st, int count, const std::string& extension, Make make) {
    for (auto _ : st) {
        st.PauseTiming();
        Bench bench(0);
        auto pickers = std::make_shared<ListPickers>();
        for (int i = 0; i < count; ++i) {
            const fs::path path = bench.root / ("picked-" + std::to_string(i) + extension);
            make(path, i);
            pickers->files.push_back(path.string());
        }
        std::atomic<int64_t> helper_ns{0};
        bench.seams.pickers = pickers;
        bench.seams.document_extractor = [&helper_ns] {
            return std::make_unique<TimedExtractor>(extract::document_extractor(), helper_ns);
        };
        st.ResumeTiming();
        const auto start = Clock::now();
        const auto summary = desktop::import::import_picked_files(*bench.state, bench.seams);
        const double total = std::chrono::duration<double>(Clock::now() - start).count();
        if (summary.created != static_cast<uint32_t>(count)) std::abort();
        st.counters["ms_per_file"] = 1000.0 * total / count;
        st.counters["helper_share"] = helper_ns.load() / 1e9 / total;
    }
}

void BM_ImportSmallTextFiles(benchmark::State& st) {
    import_files(st, 10'000, ".txt", [](const fs::path& path, int i) {
        std::ofstream(path) << "a small note number " << i << " about the harbour\n";
    });
}
BENCHMARK(BM_ImportSmallTextFiles)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

void BM_ImportPhotos(benchmark::State& st) {
    // One photo, made once; each copy differs in its last bytes so each is a memory of its own.
    const fs::path photo =
        fs::temp_directory_path() / ("fennu-bench-photo-" + std::to_string(::getpid()) + ".jpg");
    const std::string command =
        "convert -size 1600x1200 plasma:fractal -quality 85 " + photo.string() + " 2>/dev/null";
    if (std::system(command.c_str()) != 0) std::abort();
    std::ifstream in(photo, std::ios::binary);
    const std::string bytes{std::istreambuf_iterator<char>(in), {}};
    fs::remove(photo);
    import_files(st, 1'000, ".jpg", [&bytes](const fs::path& path, int i) {
        std::ofstream(path, std::ios::binary) << bytes << std::to_string(i);
    });
}
BENCHMARK(BM_ImportPhotos)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

// Bytes of the library's write-ahead log, 0 when there is none.
uint64_t wal_bytes(const fs::path& library) {
    std::error_code ec;
    const auto size = fs::file_size(library / "fennu.db-wal", ec);
    return ec ? 0 : size;
}

struct ImportRun {
    double files_per_second = 0;
    uint64_t largest_wal = 0;
    uint64_t database = 0;
    uint64_t searches = 0;
};

// Imports `count` documents of a few hundred words while `searchers` threads search the library
// by words over and over, as a user typing into the search field does.
ImportRun import_while_searching(int count, int searchers) {
    Bench bench(0);
    auto pickers = std::make_shared<ListPickers>();
    for (int i = 0; i < count; ++i) {
        const fs::path path = bench.root / ("doc-" + std::to_string(i) + ".txt");
        std::ofstream out(path);
        out << "document " << i << "\n";  // no two alike, so none is a duplicate
        for (int w = 0; w < 300; ++w) out << "harbour" << (i * 31 + w) % 997 << " ledger ";
        out << "\n";
        pickers->files.push_back(path.string());
    }
    bench.seams.pickers = pickers;
    std::shared_ptr<core::Readers> readers;
    {
        auto access = bench.state->lock_library();
        readers = (**access)->readers();
    }
    std::atomic<bool> done{false};
    std::atomic<uint64_t> searches{0}, largest{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < searchers; ++t)
        threads.emplace_back([&, t] {
            const std::string words[] = {"harbour1", "ledger", "harbour42 ledger", "harbour9*"};
            for (uint64_t n = 0; !done.load(); ++n) {
                std::chrono::nanoseconds elapsed{0};
                (void)core::keyword_search_on(*readers, base::Env::real(), words[(n + t) % 4], {},
                                              false, 20, elapsed);
                ++searches;
            }
        });
    std::thread watch([&] {
        while (!done.load()) {
            largest = std::max<uint64_t>(largest.load(), wal_bytes(bench.root / "library"));
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    });
    const auto start = Clock::now();
    const auto summary = desktop::import::import_picked_files(*bench.state, bench.seams);
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    done = true;
    for (auto& t : threads) t.join();
    watch.join();
    if (summary.created != static_cast<uint32_t>(count)) std::abort();
    ImportRun run;
    run.files_per_second = count / seconds;
    run.largest_wal = std::max<uint64_t>(largest.load(), wal_bytes(bench.root / "library"));
    run.database = fs::file_size(bench.root / "library" / "fennu.db");
    run.searches = searches.load();
    return run;
}

void BM_ImportWhileSearching(benchmark::State& st) {
    for (auto _ : st) {
        const ImportRun alone = import_while_searching(2'000, 0);
        const ImportRun searched = import_while_searching(2'000, 20);
        st.counters["files_per_s_alone"] = alone.files_per_second;
        st.counters["files_per_s_searched"] = searched.files_per_second;
        st.counters["rate_ratio"] = searched.files_per_second / alone.files_per_second;
        st.counters["wal_mib_alone"] = alone.largest_wal / 1048576.0;
        st.counters["wal_mib_searched"] = searched.largest_wal / 1048576.0;
        st.counters["db_mib_searched"] = searched.database / 1048576.0;
        st.counters["searches"] = static_cast<double>(searched.searches);
    }
}
BENCHMARK(BM_ImportWhileSearching)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

double process_cpu_seconds() {
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    auto secs = [](const timeval& t) { return t.tv_sec + t.tv_usec / 1e6; };
    return secs(usage.ru_utime) + secs(usage.ru_stime);
}

// The watcher thread with its live folder events over an imported folder, left alone.
void BM_WatcherIdle(benchmark::State& st) {
    const char* env = std::getenv("FENNU_BENCH_WATCH_FILES");
    const int files = env && *env ? std::atoi(env) : 100'000;
    for (auto _ : st) {
        st.PauseTiming();
        Bench bench(0);
        // A thousand files a folder, as a photo or document tree would hold them.
        for (int i = 0; i < files; ++i) {
            const fs::path folder = bench.root / "watched" / ("part-" + std::to_string(i / 1000));
            if (i % 1000 == 0) fs::create_directories(folder);
            std::ofstream(folder / ("note-" + std::to_string(i) + ".txt"))
                << "a small note number " << i << "\n";
        }
        desktop::import::watcher_pass(*bench.state, bench.seams);  // everything imported
        desktop::import::Watcher watcher(bench.seams);
        watcher.restart_live_watch(*bench.state);
        std::stop_source stop;
        std::jthread thread(
            [&] { desktop::import::run_folder_watcher(*bench.state, watcher, stop.get_token()); });
        // The thread's own first pass over the unchanged folder, then the quiet minute.
        std::this_thread::sleep_for(std::chrono::seconds(5));
        st.ResumeTiming();
        const double cpu_before = process_cpu_seconds();
        const auto start = Clock::now();
        std::this_thread::sleep_for(std::chrono::seconds(60));
        const double cpu = process_cpu_seconds() - cpu_before;
        const double wall = std::chrono::duration<double>(Clock::now() - start).count();
        st.PauseTiming();
        watcher.close();
        stop.request_stop();
        thread.join();
        st.counters["files"] = files;
        st.counters["cpu_percent_of_a_core"] = 100.0 * cpu / wall;
        st.ResumeTiming();
    }
}
BENCHMARK(BM_WatcherIdle)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

void BM_FirstPassPerFile(benchmark::State& st) {
    const int files = static_cast<int>(st.range(0));
    Bench bench(files);
    for (auto _ : st) desktop::import::watcher_pass(*bench.state, bench.seams);
    st.SetItemsProcessed(st.iterations() * files);
}
BENCHMARK(BM_FirstPassPerFile)->Arg(10000)->Iterations(1)->Unit(benchmark::kSecond);

void BM_UnchangedPassPerFile(benchmark::State& st) {
    const int files = static_cast<int>(st.range(0));
    Bench bench(files);
    desktop::import::watcher_pass(*bench.state, bench.seams);
    for (auto _ : st) desktop::import::watcher_pass(*bench.state, bench.seams);
    st.SetItemsProcessed(st.iterations() * files);
}
BENCHMARK(BM_UnchangedPassPerFile)->Arg(10000)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
