// RCA2 streaming against the raw cipher: a 1 GiB original encrypted into a chunked asset and read
// back in 1 MiB steps, each as a ratio to OpenSSL's ChaCha20-Poly1305 over the same bytes in the
// same run, with the process's peak memory. Files go to FENNU_BENCH_DIR, else /dev/shm (so that
// the flush to disk does not dominate), else TMPDIR. A second case isolates the chunk framing; a
// third times the thumbnail read that every picture of a result page costs.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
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

// CPU seconds of the calling thread: steadier than wall time on a shared machine.
double thread_cpu_seconds() {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// Reads the whole file back a chunk at a time; gives the bytes read.
uint64_t read_back(fennu::core::Result<fennu::core::ChunkedReader>& reader) {
    std::vector<uint8_t> out(kChunk);
    uint64_t offset = 0;
    while (reader) {
        auto n = reader->read_at(offset, out);
        if (!n || *n == 0) break;
        offset += *n;
    }
    return offset;
}

double max_rss_mib() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_maxrss) / 1024.0;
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
std::string write_original(const fs::path& path) {
    std::ofstream out(path, std::ios::binary);
    std::vector<uint8_t> block(kChunk);
    uint64_t x = 0x9e3779b97f4a7c15;
    fennu::base::Sha256 hash;
    for (std::size_t done = 0; done < kSize; done += kChunk) {
        for (std::size_t i = 0; i < kChunk; i += 8) {
            x ^= x << 13, x ^= x >> 7, x ^= x << 17;
            std::memcpy(block.data() + i, &x, 8);
        }
        hash.update(block);
        out.write(reinterpret_cast<const char*>(block.data()), kChunk);
    }
    return hash.finish_hex();
}

// The raw cipher over the original's bytes, chunk by chunk; only the cipher calls are timed.
// Gives wall and thread CPU seconds.
std::pair<double, double> raw_cipher_seconds(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::vector<uint8_t> block(kChunk);
    std::array<uint8_t, 32> key{1};
    std::array<uint8_t, 12> iv{};
    std::array<uint8_t, 16> tag{};
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    Clock::duration total{};
    double cpu = 0;
    for (uint64_t i = 0; in.read(reinterpret_cast<char*>(block.data()), kChunk); ++i) {
        std::memcpy(iv.data() + 4, &i, 8);
        const double cpu_start = thread_cpu_seconds();
        const auto start = Clock::now();
        int n = 0;
        EVP_EncryptInit_ex(ctx, EVP_chacha20_poly1305(), nullptr, key.data(), iv.data());
        EVP_EncryptUpdate(ctx, nullptr, &n, block.data(), 81);
        EVP_EncryptUpdate(ctx, block.data(), &n, block.data(), static_cast<int>(kChunk));
        EVP_EncryptFinal_ex(ctx, tag.data(), &n);
        EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_GET_TAG, 16, tag.data());
        total += Clock::now() - start;
        cpu += thread_cpu_seconds() - cpu_start;
        benchmark::DoNotOptimize(tag);
    }
    EVP_CIPHER_CTX_free(ctx);
    return {std::chrono::duration<double>(total).count(), cpu};
}

void BM_Rca2OneGiB(benchmark::State& state) {
    const fs::path dir = make_work_dir();
    const fs::path source = dir / "original";
    fennu::core::AssetStore store{dir / "assets", fennu::base::SecretBuffer(32)};
    fs::create_directories(store.folder);
    const std::string hash = write_original(source);
    const auto [raw, raw_cpu] = raw_cipher_seconds(source);
    const double rss_before = max_rss_mib();

    double encrypt = 0, decrypt = 0, decrypt_cpu = 0;
    for (auto _ : state) {
        auto start = Clock::now();
        auto asset = fennu::core::write_rca2_asset(store, {source, kSize, hash});
        encrypt = std::chrono::duration<double>(Clock::now() - start).count();
        if (!asset) {
            state.SkipWithError(asset.error().message().c_str());
            break;
        }

        start = Clock::now();
        const double cpu_start = thread_cpu_seconds();
        auto key = fennu::core::unwrap_data_key(store, asset->asset_id, asset->wrapped_key);
        auto reader = fennu::core::ChunkedReader::open(store.folder / asset->relative_path,
                                                       asset->asset_id, key->span());
        const uint64_t offset = read_back(reader);
        decrypt = std::chrono::duration<double>(Clock::now() - start).count();
        decrypt_cpu = thread_cpu_seconds() - cpu_start;
        if (offset != kSize) state.SkipWithError("short read back");
        state.SetIterationTime(encrypt + decrypt);
    }
    const double gib = static_cast<double>(kSize) / (1 << 30);
    state.counters["raw_GiBps"] = gib / raw;
    state.counters["decrypt_cpu_ratio"] = raw_cpu / decrypt_cpu;
    state.counters["encrypt_GiBps"] = gib / encrypt;
    state.counters["decrypt_GiBps"] = gib / decrypt;
    state.counters["encrypt_ratio"] = raw / encrypt;
    state.counters["decrypt_ratio"] = raw / decrypt;
    state.counters["both_ratio"] = 2 * raw / (encrypt + decrypt);
    state.counters["peak_rss_MiB"] = max_rss_mib();
    state.counters["rss_growth_MiB"] = max_rss_mib() - rss_before;
    fs::remove_all(dir);
}
BENCHMARK(BM_Rca2OneGiB)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

// The same 1 GiB through the chunk framing and cipher alone: no source file, no content hash,
// and a destination whose pages already exist, so that the file system's own cost stays out.
class RepeatingSource final : public fennu::core::ByteReader {
  public:
    explicit RepeatingSource(const std::vector<uint8_t>& block) : block_(block) {}
    std::expected<std::size_t, fennu::base::IoError> read(std::span<uint8_t> out) override {
        const std::size_t at = offset_ % block_.size();
        const std::size_t n = std::min({out.size(), block_.size() - at, kSize - offset_});
        std::memcpy(out.data(), block_.data() + at, n);
        offset_ += n;
        return n;
    }

  private:
    const std::vector<uint8_t>& block_;
    std::size_t offset_ = 0;
};

void BM_Rca2FramingOnly(benchmark::State& state) {
    std::vector<uint8_t> block(kChunk, 0x5a);
    const int fd = ::memfd_create("fennu-bench", MFD_CLOEXEC);
    const std::string id = "00000000-0000-4000-8000-000000000000";
    fennu::base::SecretBuffer key(32);
    double encrypt = 0, decrypt = 0, encrypt_cpu = 0, decrypt_cpu = 0;
    for (int round = 0; round < 2; ++round) {  // the first round only allocates the pages
        ::lseek(fd, 0, SEEK_SET);
        RepeatingSource source(block);
        auto start = Clock::now();
        const double cpu_start = thread_cpu_seconds();
        auto written = fennu::core::write_chunked_file(fd, key.span(), id, source, kSize);
        encrypt = std::chrono::duration<double>(Clock::now() - start).count();
        encrypt_cpu = thread_cpu_seconds() - cpu_start;
        if (!written) state.SkipWithError(written.error().message().c_str());
    }
    for (auto _ : state) {
        auto start = Clock::now();
        const double cpu_start = thread_cpu_seconds();
        auto reader =
            fennu::core::ChunkedReader::open("/proc/self/fd/" + std::to_string(fd), id, key.span());
        const uint64_t offset = read_back(reader);
        decrypt = std::chrono::duration<double>(Clock::now() - start).count();
        decrypt_cpu = thread_cpu_seconds() - cpu_start;
        if (offset != kSize) state.SkipWithError("short read back");
        state.SetIterationTime(encrypt + decrypt);
    }
    ::close(fd);
    // The raw cipher over one repeated block, as the framing path sees it.
    std::array<uint8_t, 32> raw_key{1};
    std::array<uint8_t, 12> iv{};
    std::array<uint8_t, 16> tag{};
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    const auto start = Clock::now();
    const double cpu_start = thread_cpu_seconds();
    for (uint64_t i = 0; i < kSize / kChunk; ++i) {
        std::memcpy(iv.data() + 4, &i, 8);
        int n = 0;
        EVP_EncryptInit_ex(ctx, EVP_chacha20_poly1305(), nullptr, raw_key.data(), iv.data());
        EVP_EncryptUpdate(ctx, nullptr, &n, block.data(), 81);
        EVP_EncryptUpdate(ctx, block.data(), &n, block.data(), static_cast<int>(kChunk));
        EVP_EncryptFinal_ex(ctx, tag.data(), &n);
        EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_GET_TAG, 16, tag.data());
    }
    const double raw = std::chrono::duration<double>(Clock::now() - start).count();
    const double raw_cpu = thread_cpu_seconds() - cpu_start;
    EVP_CIPHER_CTX_free(ctx);
    const double gib = static_cast<double>(kSize) / (1 << 30);
    state.counters["raw_GiBps"] = gib / raw;
    state.counters["encrypt_ratio"] = raw / encrypt;
    state.counters["decrypt_ratio"] = raw / decrypt;
    state.counters["both_ratio"] = 2 * raw / (encrypt + decrypt);
    state.counters["encrypt_cpu_ratio"] = raw_cpu / encrypt_cpu;
    state.counters["decrypt_cpu_ratio"] = raw_cpu / decrypt_cpu;
}
BENCHMARK(BM_Rca2FramingOnly)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

// The process's peak resident memory since the last reset, from /proc; 0 when unreadable.
double peak_rss_mib() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.starts_with("VmHWM:")) return std::stod(line.substr(6)) / 1024.0;
    }
    return 0;
}

// Starts a new peak, so that the 1 GiB cases above do not hide this one's.
bool reset_peak_rss() {
    std::ofstream clear("/proc/self/clear_refs");
    clear << "5";
    clear.flush();
    return static_cast<bool>(clear);
}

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
