// Library opening cost: key derivation and an encrypted database round trip.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <filesystem>
#include <string>

#include "fennu/base/key_store.hpp"
#include "fennu/core/library.hpp"
#include "fennu/core/settings.hpp"

namespace {

void BM_DeriveLibraryKey(benchmark::State& state) {
    fennu::base::SecretBuffer master(32);
    for (auto _ : state) {
        auto key =
            fennu::core::derive_library_key(master.span(), fennu::core::KeyPurpose::DatabaseKey);
        // The key is otherwise unused, so this keeps the compiler from dropping the derivation
        // being timed.
        benchmark::DoNotOptimize(key.data());
    }
}
BENCHMARK(BM_DeriveLibraryKey);

// An opening before the loop, closed again by its own braces, leaves creation of the library out
// of the timing.
void BM_ReopenLibrary(benchmark::State& state) {
    auto folder =
        std::filesystem::temp_directory_path() / ("fennu-bench-" + std::to_string(::getpid()));
    // Shared by all the openings, so that the later ones meet the same key store as the first.
    fennu::base::MemoryKeyStore store;
    { auto lib = fennu::core::open_library(folder, store); }
    for (auto _ : state) {
        // Destroyed at the end of each pass, so the time covers closing as well as opening.
        auto lib = fennu::core::open_library(folder, store);
        if (!lib) state.SkipWithError(lib.error().message().c_str());
    }
    std::filesystem::remove_all(folder);
}
BENCHMARK(BM_ReopenLibrary)->Unit(benchmark::kMillisecond);

void BM_SetAndGetSetting(benchmark::State& state) {
    // The "-s-" keeps this folder apart from the one BM_ReopenLibrary names with the same process
    // id.
    auto folder =
        std::filesystem::temp_directory_path() / ("fennu-bench-s-" + std::to_string(::getpid()));
    fennu::base::MemoryKeyStore store;
    auto lib = fennu::core::open_library(folder, store);
    // Counts up so that each pass writes a new value: "0", then "1", and so on.
    int i = 0;
    for (auto _ : state) {
        (void)fennu::core::set_setting(*lib, "bench.key", std::to_string(i++));
        auto v = fennu::core::get_setting(*lib, "bench.key");
        benchmark::DoNotOptimize(v);
    }
    std::filesystem::remove_all(folder);
}
BENCHMARK(BM_SetAndGetSetting);

}  // namespace
