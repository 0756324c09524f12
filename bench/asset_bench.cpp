// RCA2 streaming against the tools it stands on: a 1 GiB original written into a chunked asset
// and read back, beside SHA-256 of one stream (the writer's serial limit: the format hashes the
// whole original once) and the raw ChaCha20-Poly1305 seal and open over the same bytes, all
// measured in the same round; ratios and medians of three rounds, with the load and the peak
// memory each phase adds. Files go to FENNU_BENCH_DIR, else /dev/shm (so that the flush to disk
// does not dominate), else TMPDIR. A last case times the thumbnail read that every picture of a
// result page costs.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "fennu/base/key_store.hpp"
#include "fennu/base/sha256.hpp"
#include "fennu/core/asset_store.hpp"
#include "fennu/core/chunked_asset.hpp"
#include "fennu/core/library.hpp"
#include "fennu/core/stored_file.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
constexpr std::size_t kChunk = 1 << 20;
constexpr std::size_t kSize = std::size_t{1} << 30;

double seconds_since(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// A memory line of /proc/self/status ("VmRSS:", "VmHWM:") in MiB; 0 when unreadable.
double status_mib(std::string_view field) {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.starts_with(field)) return std::stod(line.substr(field.size())) / 1024.0;
    }
    return 0;
}

// The process's peak resident memory since the last reset.
double peak_rss_mib() {
    return status_mib("VmHWM:");
}

// Starts a new peak, so that each phase's own shows.
bool reset_peak_rss() {
    std::ofstream clear("/proc/self/clear_refs");
    clear << "5";
    clear.flush();
    return static_cast<bool>(clear);
}

double rss_mib() {
    return status_mib("VmRSS:");
}

double load_average() {
    double one = 0;
    std::ifstream("/proc/loadavg") >> one;
    return one;
}

fs::path make_work_dir() {
    std::string base;
    if (const char* dir = std::getenv("FENNU_BENCH_DIR"); dir && *dir) {
        base = dir;
    } else if (fs::is_directory("/dev/shm")) {
        base = "/dev/shm";
    } else {
        const char* tmp = std::getenv("TMPDIR");
        base = tmp && *tmp ? tmp : "/tmp";
    }
    std::string pattern = base + "/fennu-bench-XXXXXX";
    if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
    return pattern;
}

// Writes the original 1 MiB at a time and hashes it on the way; never holds it whole.
std::string write_original(const fs::path& path, std::size_t size) {
    std::ofstream out(path, std::ios::binary);
    std::vector<uint8_t> block(kChunk);
    uint64_t x = 0x9e3779b97f4a7c15;
    fennu::base::Sha256 hash;
    for (std::size_t done = 0; done < size; done += kChunk) {
        for (std::size_t i = 0; i < kChunk; i += 8) {
            x ^= x << 13, x ^= x >> 7, x ^= x << 17;
            std::memcpy(block.data() + i, &x, 8);
        }
        hash.update(block);
        out.write(reinterpret_cast<const char*>(block.data()), kChunk);
    }
    return hash.finish_hex();
}

// A new tmpfs file costs far more the first time the host backs its memory: a file as large as
// the ones timed is written and removed first, so that the timed ones reuse warm pages.
void warm_memory(const fs::path& dir) {
    write_original(dir / "warm", kSize + kSize / 4);
    fs::remove(dir / "warm");
}

struct References {
    double sha = 0, seal = 0, open = 0;  // seconds over the whole original
};

// The reference tools over the original's bytes, chunk by chunk as the format cuts them; only
// their own calls are timed (the bytes are read untimed): SHA-256 as one stream, and OpenSSL's
// ChaCha20-Poly1305 sealing each chunk in place and opening it again.
References reference_seconds(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::vector<uint8_t> block(kChunk);
    std::array<uint8_t, 32> key{1};
    std::array<uint8_t, 12> iv{};
    std::array<uint8_t, 16> tag{};
    std::array<uint8_t, 81> ad{};
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    EVP_MD_CTX* md = EVP_MD_CTX_new();
    EVP_DigestInit_ex(md, EVP_sha256(), nullptr);
    Clock::duration sha{}, seal{}, open{};
    for (uint64_t i = 0; in.read(reinterpret_cast<char*>(block.data()), kChunk); ++i) {
        std::memcpy(iv.data() + 4, &i, 8);
        int n = 0;
        auto start = Clock::now();
        EVP_DigestUpdate(md, block.data(), kChunk);
        sha += Clock::now() - start;

        start = Clock::now();
        EVP_EncryptInit_ex(ctx, EVP_chacha20_poly1305(), nullptr, key.data(), iv.data());
        EVP_EncryptUpdate(ctx, nullptr, &n, ad.data(), static_cast<int>(ad.size()));
        EVP_EncryptUpdate(ctx, block.data(), &n, block.data(), static_cast<int>(kChunk));
        EVP_EncryptFinal_ex(ctx, tag.data(), &n);
        EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_GET_TAG, 16, tag.data());
        seal += Clock::now() - start;

        start = Clock::now();
        EVP_DecryptInit_ex(ctx, EVP_chacha20_poly1305(), nullptr, key.data(), iv.data());
        EVP_DecryptUpdate(ctx, nullptr, &n, ad.data(), static_cast<int>(ad.size()));
        EVP_DecryptUpdate(ctx, block.data(), &n, block.data(), static_cast<int>(kChunk));
        EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_SET_TAG, 16, tag.data());
        std::array<uint8_t, 16> none{};
        const bool opened = EVP_DecryptFinal_ex(ctx, none.data(), &n) == 1;
        open += Clock::now() - start;
        if (!opened) throw std::runtime_error("reference open failed");
    }
    std::array<uint8_t, 32> digest{};
    unsigned int digest_size = 0;
    EVP_DigestFinal_ex(md, digest.data(), &digest_size);
    benchmark::DoNotOptimize(digest);
    EVP_MD_CTX_free(md);
    EVP_CIPHER_CTX_free(ctx);
    auto s = [](Clock::duration d) { return std::chrono::duration<double>(d).count(); };
    return {s(sha), s(seal), s(open)};
}

// Reads the whole file back in steps of `step` bytes, sequentially; gives the bytes read.
uint64_t read_back(fennu::core::ChunkedReader& reader, std::size_t step) {
    std::vector<uint8_t> out(step);
    uint64_t offset = 0;
    while (true) {
        auto n = reader.read_at(offset, out);
        if (!n || *n == 0) break;
        benchmark::DoNotOptimize(out.data());
        offset += *n;
    }
    return offset;
}

// The process's CPU seconds (every thread) and the times its threads were made to wait for a
// CPU: on a loaded machine the pipeline's threads are preempted where the references are not.
struct CpuUse {
    double seconds = 0;
    double preempted = 0;
    static CpuUse now() {
        rusage usage{};
        getrusage(RUSAGE_SELF, &usage);
        auto s = [](timeval t) { return static_cast<double>(t.tv_sec) + t.tv_usec * 1e-6; };
        return {s(usage.ru_utime) + s(usage.ru_stime), static_cast<double>(usage.ru_nivcsw)};
    }
    CpuUse since() const {
        const CpuUse later = now();
        return {later.seconds - seconds, later.preempted - preempted};
    }
};

struct Round {
    double load = 0;
    References ref;
    double write = 0, read_chunk = 0, read_small = 0;  // seconds
    double write_rss = 0, read_rss = 0;                // MiB added at the peak
    CpuUse write_cpu, read_cpu;
};

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

void BM_Rca2OneGiB(benchmark::State& state) {
    const fs::path dir = make_work_dir();
    const fs::path source = dir / "original";
    fennu::core::AssetStore store{dir / "assets", fennu::base::SecretBuffer(32)};
    fs::create_directories(store.folder);
    const std::string hash = write_original(source, kSize);
    warm_memory(dir);
    constexpr std::size_t kSmallStep = 64 << 10;  // what sequential StoredFile reads ask for

    std::vector<Round> rounds;
    for (auto _ : state) {
        for (int r = 0; r < 3; ++r) {
            Round round;
            round.load = load_average();
            round.ref = reference_seconds(source);

            reset_peak_rss();
            double rss = rss_mib();
            auto start = Clock::now();
            CpuUse cpu = CpuUse::now();
            auto asset = fennu::core::write_rca2_asset(store, {source, kSize, hash});
            round.write = seconds_since(start);
            round.write_cpu = cpu.since();
            round.write_rss = peak_rss_mib() - rss;
            if (!asset) {
                state.SkipWithError(asset.error().message().c_str());
                break;
            }
            auto key = fennu::core::unwrap_data_key(store, asset->asset_id, asset->wrapped_key);
            const fs::path path = store.folder / asset->relative_path;
            for (std::size_t step : {kChunk, kSmallStep}) {
                reset_peak_rss();
                rss = rss_mib();
                start = Clock::now();
                cpu = CpuUse::now();
                auto reader = fennu::core::ChunkedReader::open(path, asset->asset_id, key->span());
                const uint64_t read = reader ? read_back(*reader, step) : 0;
                (step == kChunk ? round.read_chunk : round.read_small) = seconds_since(start);
                if (step == kChunk) round.read_cpu = cpu.since();
                if (step == kChunk) round.read_rss = peak_rss_mib() - rss;
                if (read != kSize) state.SkipWithError("short read back");
            }
            rounds.push_back(round);
        }  // each asset is removed with its guard
        state.SetIterationTime(1);
    }
    fs::remove_all(dir);
    if (rounds.size() != 3) return;

    const double gb = static_cast<double>(kSize) / 1e9;
    auto med = [&](auto field) {
        std::vector<double> v;
        for (const Round& r : rounds) v.push_back(field(r));
        return median(v);
    };
    struct Row {
        const char* work;
        double ours;
        const char* reference;
        double ref;
        double ratio;
        const char* goal;
    };
    const Row rows[] = {
        {"write", med([](const Round& r) { return r.write; }), "SHA-256, one stream",
         med([](const Round& r) { return r.ref.sha; }),
         med([](const Round& r) { return r.ref.sha / r.write; }), ">= 0.90"},
        {"write", med([](const Round& r) { return r.write; }), "ChaCha20-Poly1305 seal",
         med([](const Round& r) { return r.ref.seal; }),
         med([](const Round& r) { return r.ref.seal / r.write; }), "-"},
        {"read, 1 MiB steps", med([](const Round& r) { return r.read_chunk; }),
         "ChaCha20-Poly1305 open", med([](const Round& r) { return r.ref.open; }),
         med([](const Round& r) { return r.ref.open / r.read_chunk; }), ">= 0.90"},
        {"read, 64 KiB steps", med([](const Round& r) { return r.read_small; }),
         "ChaCha20-Poly1305 open", med([](const Round& r) { return r.ref.open; }),
         med([](const Round& r) { return r.ref.open / r.read_small; }), "-"},
    };
    std::printf(
        "\nRCA2, 1 GiB in %s, medians of 3 rounds; 1-minute load per round: %.2f %.2f %.2f "
        "(%u CPUs)\n",
        dir.parent_path().c_str(), rounds[0].load, rounds[1].load, rounds[2].load,
        std::thread::hardware_concurrency());
    std::printf("%-20s %10s   %-24s %10s %7s  %s\n", "work", "ours GB/s", "reference", "ref GB/s",
                "ratio", "goal");
    for (const Row& row : rows) {
        std::printf("%-20s %10.2f   %-24s %10.2f %7.2f  %s\n", row.work, gb / row.ours,
                    row.reference, gb / row.ref, row.ratio, row.goal);
    }
    std::printf("peak memory added: write %.1f MiB, read %.1f MiB (medians)\n",
                med([](const Round& r) { return r.write_rss; }),
                med([](const Round& r) { return r.read_rss; }));
    std::printf(
        "CPU seconds of all threads / wall seconds, preemptions: write %.2f / %.2f, %.0f; "
        "read (1 MiB steps) %.2f / %.2f, %.0f (medians)\n\n",
        med([](const Round& r) { return r.write_cpu.seconds; }),
        med([](const Round& r) { return r.write; }),
        med([](const Round& r) { return r.write_cpu.preempted; }),
        med([](const Round& r) { return r.read_cpu.seconds; }),
        med([](const Round& r) { return r.read_chunk; }),
        med([](const Round& r) { return r.read_cpu.preempted; }));
    state.counters["write_over_sha"] = rows[0].ratio;
    state.counters["write_over_seal"] = rows[1].ratio;
    state.counters["read_over_open"] = rows[2].ratio;
    state.counters["read64k_over_open"] = rows[3].ratio;
    state.counters["write_rss_MiB"] = med([](const Round& r) { return r.write_rss; });
    state.counters["read_rss_MiB"] = med([](const Round& r) { return r.read_rss; });
}
BENCHMARK(BM_Rca2OneGiB)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

// One stored thumbnail of the given size read back per iteration, as the thumbnail scheme does for
// every picture of a result page, with the peak memory the reads add.
void BM_ReadThumbnail(benchmark::State& state) {
    const fs::path dir = make_work_dir();
    fennu::base::MemoryKeyStore keys;
    auto lib = fennu::core::open_library(dir / "library", keys);
    if (!lib) {
        state.SkipWithError(lib.error().message().c_str());
        fs::remove_all(dir);
        return;
    }
    auto memory = lib->conn().prepare(
        "INSERT INTO memories (id, source_type, content_hash, created_at, captured_at, updated_at)"
        " VALUES ('picture', 'image', ?1, 0, 0, 0)");
    (void)memory->bind(1, std::string(64, '0')).run();
    std::vector<uint8_t> thumbnail(static_cast<std::size_t>(state.range(0)), 0x5a);
    auto stored =
        fennu::core::store_asset(*lib, "picture", fennu::core::AssetRole::Thumbnail, thumbnail);
    if (!stored) {
        state.SkipWithError(stored.error().message().c_str());
        fs::remove_all(dir);
        return;
    }
    stored->keep();

    const bool peak_reset = reset_peak_rss();
    const double rss_before = peak_rss_mib();
    for (auto _ : state) {
        auto read = fennu::core::read_thumbnail(*lib, "picture");
        if (!read || !*read || !std::holds_alternative<fennu::base::SecretBuffer>(**read)) {
            state.SkipWithError("thumbnail not read");
            break;
        }
        benchmark::DoNotOptimize(std::get<fennu::base::SecretBuffer>(**read).data());
    }
    if (peak_reset) state.counters["peak_rss_growth_MiB"] = peak_rss_mib() - rss_before;
    state.counters["peak_rss_MiB"] = peak_rss_mib();
    fs::remove_all(dir);
}
BENCHMARK(BM_ReadThumbnail)->Arg(48 << 10)->Unit(benchmark::kMicrosecond);

}  // namespace
