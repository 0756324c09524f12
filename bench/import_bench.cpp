// The folder watcher's cost per file: the first pass over a folder of small text files (walk,
// read, store) and a pass over the same folder when nothing changed (a status read and a map
// look-up per file, nothing written).
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "app/state.hpp"
#include "fennu/base/key_store.hpp"
#include "fennu/core/watched_folders.hpp"
#include "fennu/extract/jobs.hpp"
#include "fennu/platform/file_access.hpp"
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
