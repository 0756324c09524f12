// Library export throughput (MB/s and files/s) of 1,000 mixed memories, against a plain copy of
// the same bytes: `cp -r` of the decrypted originals followed by `sync -f` of the copy's file
// system (the export flushes its file system before it is finished), measured in the same run.
// ratio_to_cp is export time over copy time; throughput_vs_cp its inverse.
//
//   FENNU_BENCH_EXPORT_MEMORIES=200 fennu_bench_export   a smaller library
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "app/state.hpp"
#include "export/library_export.hpp"
#include "fennu/base/key_store.hpp"
#include "fennu/core/asset_store.hpp"
#include "fennu/core/library.hpp"

namespace {

namespace fs = std::filesystem;
using namespace fennu;

struct Kind {
    const char* type;
    const char* mime;
    std::size_t bytes;
};
// Documents, photos, screenshots and recordings in rough proportion, 1.3 MB on average.
constexpr Kind kKinds[] = {
    {"document", "application/pdf", 200'000}, {"image", "image/jpeg", 2'000'000},
    {"screenshot", "image/png", 500'000},     {"audio", "audio/mp4", 4'000'000},
    {"voice_note", "audio/wav", 1'000'000},   {"video", "video/mp4", 10'000'000},
};
constexpr int kWeights[] = {40, 25, 20, 6, 6, 3};

struct Library {
    fs::path root =
        fs::temp_directory_path() / ("fennu-bench-export-" + std::to_string(::getpid()));
    base::MemoryKeyStore keys;
    std::unique_ptr<desktop::app::AppState> state;
    uint64_t bytes = 0;
    int memories = 0;

    explicit Library(int count) : memories(count) {
        fs::create_directories(root / "plain");
        auto library = core::open_library(root / "library", keys);
        if (!library) std::abort();
        std::vector<uint8_t> content;
        for (int i = 0; i < count; ++i) {
            int pick = i % 100, k = 0;
            while (pick >= kWeights[k]) pick -= kWeights[k++];
            const Kind& kind = kKinds[k];
            content.assign(kind.bytes, static_cast<uint8_t>(i));
            char id[37];
            std::snprintf(id, sizeof id, "00000000-0000-4000-8000-%012d", i);
            auto stmt = library->conn().prepare(
                "INSERT INTO memories (id, source_type, title, mime_type, content_hash, "
                "created_at, captured_at, updated_at) VALUES (?1, ?2, ?3, ?4, ?1, ?5, ?5, ?5)");
            stmt->bind(1, std::string(id))
                .bind(2, kind.type)
                .bind(3, "memory " + std::to_string(i))
                .bind(4, kind.mime)
                .bind(5, int64_t{1'700'000'000'000} + i);
            if (!stmt->run()) std::abort();
            auto stored = core::store_asset(*library, id, core::AssetRole::Original, content);
            if (!stored) std::abort();
            stored->keep();
            // The reference: the same plaintext as ordinary files.
            std::ofstream(root / "plain" / id, std::ios::binary)
                .write(reinterpret_cast<const char*>(content.data()),
                       static_cast<std::streamsize>(content.size()));
            bytes += content.size();
        }
        state = std::make_unique<desktop::app::AppState>(std::move(*library), std::nullopt,
                                                         root / "library");
    }
    ~Library() { fs::remove_all(root); }
};

Library& library() {
    const char* env = std::getenv("FENNU_BENCH_EXPORT_MEMORIES");
    static Library lib(env ? std::atoi(env) : 1000);
    return lib;
}

// Every file under `folder` read once: the copy and the export both start with their input in
// the page cache, whatever the machine's other work evicted meanwhile.
void read_through(const fs::path& folder) {
    std::vector<char> buffer(1 << 20);
    for (const auto& entry : fs::recursive_directory_iterator(folder)) {
        if (!entry.is_regular_file()) continue;
        std::ifstream in(entry.path(), std::ios::binary);
        while (in.read(buffer.data(), static_cast<std::streamsize>(buffer.size()))) {
        }
    }
}

// Before a timed run: no earlier output left (the copy's and the export's alike), the removal
// flushed, and this run's input warm.
void settle(benchmark::State& state, Library& lib, const fs::path& input) {
    state.PauseTiming();
    fs::remove_all(lib.root / "copy");
    fs::remove_all(lib.root / "export");
    ::sync();
    read_through(input);
    state.ResumeTiming();
}

// Seconds of one `cp -r` of the decrypted originals into a new folder, and the flush of its file
// system.
double copy_once(benchmark::State& state, Library& lib) {
    const fs::path out = lib.root / "copy";
    settle(state, lib, lib.root / "plain");
    const auto start = std::chrono::steady_clock::now();
    const std::string command = "cp -r '" + (lib.root / "plain").string() + "' '" + out.string() +
                                "' && sync -f '" + out.string() + "'";
    if (std::system(command.c_str()) != 0) state.SkipWithError("cp failed");
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

void BM_CopyDecryptedOriginals(benchmark::State& state) {
    Library& lib = library();
    for (auto _ : state) state.SetIterationTime(copy_once(state, lib));
    state.SetBytesProcessed(static_cast<int64_t>(lib.bytes) * state.iterations());
    state.SetItemsProcessed(static_cast<int64_t>(lib.memories) * state.iterations());
}
BENCHMARK(BM_CopyDecryptedOriginals)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);

// Each export follows a copy made just before it (its time is the manual one, the export's), so
// that both meet the same load on a shared machine; the ratios compare the sums of all rounds.
void BM_LibraryExport(benchmark::State& state) {
    Library& lib = library();
    desktop::exports::LibraryExport exporting;
    const desktop::exports::ExportNames names{"Export",      "Documents",  "Photos",
                                              "Screenshots", "Recordings", "Voice notes",
                                              "transcript",  "Untitled"};
    double export_total = 0, copy_total = 0;
    for (auto _ : state) {
        copy_total += copy_once(state, lib);
        const fs::path out = lib.root / "export";
        settle(state, lib, lib.root / "library");
        fs::create_directory(out);
        const auto start = std::chrono::steady_clock::now();
        auto run = desktop::exports::run_library_export(*lib.state, exporting, out, names);
        const double seconds =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        if (!std::holds_alternative<desktop::exports::ExportFinished>(run))
            state.SkipWithError("export failed");
        export_total += seconds;
        state.SetIterationTime(seconds);
    }
    state.SetBytesProcessed(static_cast<int64_t>(lib.bytes) * state.iterations());
    state.SetItemsProcessed(static_cast<int64_t>(lib.memories) * state.iterations());
    if (copy_total > 0 && export_total > 0) {
        state.counters["cp_ms"] = 1000 * copy_total / static_cast<double>(state.iterations());
        state.counters["ratio_to_cp"] = export_total / copy_total;
        // Our throughput as a share of the copy's: 1 is as fast as `cp -r`.
        state.counters["throughput_vs_cp"] = copy_total / export_total;
    }
}
BENCHMARK(BM_LibraryExport)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace

BENCHMARK_MAIN();
