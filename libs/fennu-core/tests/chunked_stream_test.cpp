// The RCA2 pipeline's own ways to break: the ring of chunks in flight at the chunk boundaries, a
// damaged chunk met by the read-ahead, failures on the helper threads, and readers and writers
// that stop mid-stream. The format itself is tested in chunked_asset_test.cpp.
#include <gtest/gtest.h>
#include <sodium.h>

#include <atomic>
#include <filesystem>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include "asset_fixtures.hpp"
#include "assets/asset_format.hpp"
#include "fennu/base/sha256.hpp"
#include "fennu/base/testing/fault_env.hpp"
#include "fennu/core/chunked_asset.hpp"
#include "test_support.hpp"

namespace fennu::core {
namespace {

namespace fs = std::filesystem;
using base::IoError;
using base::SecretBuffer;
using base::sha256_hex;
using base::testing::FaultEnv;
using base::testing::FaultOp;
using base::testing::TempDir;
using testing::count_files;
using testing::pattern;
using testing::read_file;
using testing::write_file;
using K = LibraryError::Kind;

constexpr uint64_t C = asset_format::kRca2ChunkSize;
constexpr uint64_t kStride = C + asset_format::kTagSize;

// Counts the threads started through it that have not ended, and notes the offsets read on
// threads other than the one that made it. It can also throw from a chosen write, as a panic on
// a helper thread would.
class WatchingEnv final : public base::EnvWrapper {
  public:
    explicit WatchingEnv(base::Env& target) : EnvWrapper(target) {}

    std::jthread start_thread(std::function<void()> body) override {
        ++started;
        ++live;
        return target().start_thread([this, body = std::move(body)] {
            struct Ended {
                std::atomic<int>& live;
                ~Ended() { --live; }
            } ended{live};
            body();
        });
    }

    std::expected<std::size_t, IoError> read_at(int fd, std::span<uint8_t> out,
                                                uint64_t offset) override {
        if (std::this_thread::get_id() != owner_) {
            std::lock_guard lock(mutex_);
            read_ahead_.push_back(offset);
        } else if (++reads == fail_read) {
            return std::unexpected(IoError::from_errno(EIO));
        }
        return target().read_at(fd, out, offset);
    }

    std::expected<void, IoError> write(int fd, std::span<const uint8_t> bytes) override {
        if (++writes == throw_on_write) throw std::runtime_error("panic on a helper thread");
        return target().write(fd, bytes);
    }

    std::vector<uint64_t> read_ahead() {
        std::lock_guard lock(mutex_);
        return read_ahead_;
    }

    std::atomic<int> started = 0, live = 0, writes = 0;
    int throw_on_write = 0;
    int reads = 0, fail_read = 0;  // on the caller's thread

  private:
    std::thread::id owner_ = std::this_thread::get_id();
    std::mutex mutex_;
    std::vector<uint64_t> read_ahead_;
};

struct Fixture {
    TempDir dir;
    FaultEnv faults;
    WatchingEnv env{faults};
    AssetStore store{dir / "assets", SecretBuffer(pattern(32, 77)), &env};
    Fixture() { fs::create_directories(store.folder); }

    Rca2Source source(const std::vector<uint8_t>& bytes) {
        write_file(dir / "source", bytes);
        return Rca2Source{dir / "source", bytes.size(), sha256_hex(bytes)};
    }

    Result<ChunkedReader> open(const SealedAsset& asset) {
        auto key = unwrap_data_key(store, asset.asset_id, asset.wrapped_key);
        if (!key) return fail(key.error());
        return ChunkedReader::open(store.folder / asset.relative_path, asset.asset_id, key->span(),
                                   env);
    }
};

// Reads the whole plaintext front to back in steps of `step`.
Result<std::vector<uint8_t>> read_in_steps(ChunkedReader& reader, std::size_t step) {
    std::vector<uint8_t> out(reader.length());
    std::size_t done = 0;
    while (done < out.size()) {
        const std::size_t n = std::min<std::size_t>(step, out.size() - done);
        auto got = reader.read_at(done, std::span(out).subspan(done, n));
        if (!got) return fail(got.error());
        if (*got != n) return fail(IoError::other("short read"));
        done += n;
    }
    return out;
}

TEST(Rca2Stream, RoundTripsThroughTheRingAtChunkBoundaries) {
    // Whole-chunk steps open straight into the caller's buffer; the others go through the cache.
    for (uint64_t size : {uint64_t{0}, uint64_t{1}, C, C + 1, 9 * C + 5}) {
        Fixture f;
        const auto bytes = pattern(size, static_cast<uint32_t>(size) + 3);
        auto source = f.source(bytes);
        source.expected_hash.reset();  // the copy is the hashing pass
        auto asset = write_rca2_asset(f.store, source);
        ASSERT_TRUE(asset) << size << ": " << asset.error().debug();
        EXPECT_EQ(asset->content_hash, sha256_hex(bytes)) << size;
        EXPECT_EQ(fs::file_size(f.store.folder / asset->relative_path), rca2_file_size(C, size));
        EXPECT_EQ(f.env.live, 0) << size;
        for (std::size_t step :
             {std::size_t{C}, std::size_t{2 * C}, std::size_t{65536}, std::size_t{C + 3}}) {
            auto reader = f.open(*asset);
            ASSERT_TRUE(reader) << size;
            auto back = read_in_steps(*reader, step);
            ASSERT_TRUE(back) << size << " in steps of " << step << ": " << back.error().debug();
            EXPECT_TRUE(*back == bytes) << size << " in steps of " << step;
        }
        EXPECT_EQ(f.env.live, 0) << size;
    }
}

// The pipeline writes the layout byte for byte: every chunk opens with libsodium's own
// XChaCha20-Poly1305 under the nonce and associated data the format defines.
TEST(Rca2Stream, EveryChunkOpensWithAnIndependentImplementationOfTheFormat) {
    Fixture f;
    const auto bytes = pattern(5 * C + 3, 12);
    auto asset = write_rca2_asset(f.store, f.source(bytes));
    ASSERT_TRUE(asset);
    auto key = unwrap_data_key(f.store, asset->asset_id, asset->wrapped_key);
    ASSERT_TRUE(key);
    const auto stored = read_file(f.store.folder / asset->relative_path);
    ASSERT_EQ(stored.size(), 32 + 5 * kStride + 3 + 16);
    const std::vector<uint8_t> header(stored.begin(), stored.begin() + 32);
    EXPECT_EQ(std::string(header.begin(), header.begin() + 4), "RCA2");
    auto le = [&](std::size_t at, std::size_t size) {
        uint64_t v = 0;
        for (std::size_t i = 0; i < size; ++i) v |= uint64_t{header[at + i]} << (8 * i);
        return v;
    };
    EXPECT_EQ(le(20, 4), C);
    EXPECT_EQ(le(24, 8), bytes.size());

    std::vector<uint8_t> plain;
    for (uint64_t i = 0; i < 6; ++i) {
        std::vector<uint8_t> index(8);
        for (std::size_t b = 0; b < 8; ++b) index[b] = static_cast<uint8_t>(i >> (8 * b));
        std::vector<uint8_t> nonce(header.begin() + 4, header.begin() + 20);
        nonce.insert(nonce.end(), index.begin(), index.end());
        std::vector<uint8_t> ad = {'R', 'C', 'A', '2'};
        ad.insert(ad.end(), asset->asset_id.begin(), asset->asset_id.end());
        ad.insert(ad.end(), header.begin(), header.end());
        ad.insert(ad.end(), index.begin(), index.end());
        ad.push_back(i == 5 ? 1 : 0);
        const std::size_t at = 32 + i * kStride;
        const std::size_t sealed = i == 5 ? 3 + 16 : kStride;
        std::vector<uint8_t> out(sealed - 16);
        unsigned long long n = 0;
        ASSERT_EQ(crypto_aead_xchacha20poly1305_ietf_decrypt(out.data(), &n, nullptr,
                                                             stored.data() + at, sealed, ad.data(),
                                                             ad.size(), nonce.data(), key->data()),
                  0)
            << "chunk " << i;
        plain.insert(plain.end(), out.begin(), out.end());
    }
    EXPECT_TRUE(plain == bytes);
}

TEST(Rca2Stream, ADamagedChunkReadAheadFailsTheReadThatReachesItAndHandsOutNothing) {
    struct Case {
        const char* what;
        std::size_t step;
        uint64_t damaged_at;  // offset within chunk 4 on disk
    };
    for (const Case& c :
         {Case{"whole chunks, ciphertext", C, 10}, Case{"whole chunks, tag", C, kStride - 1},
          Case{"64 KiB steps, ciphertext", 65536, C - 1}, Case{"64 KiB steps, tag", 65536, C}}) {
        Fixture f;
        const auto bytes = pattern(6 * C, 4);
        auto asset = write_rca2_asset(f.store, f.source(bytes));
        ASSERT_TRUE(asset) << c.what;
        asset->pending.keep();
        const fs::path path = f.store.folder / asset->relative_path;
        auto stored = read_file(path);
        // Sequential reads open chunks 2, 4, ... on the worker and the ones between here.
        const uint64_t chunk4 = 32 + 4 * kStride;
        stored[chunk4 + c.damaged_at] ^= 0x40;
        write_file(path, stored);

        auto reader = f.open(*asset);
        ASSERT_TRUE(reader) << c.what;
        std::vector<uint8_t> out(c.step);
        uint64_t offset = 0;
        for (; offset < 4 * C; offset += c.step) {
            auto n = reader->read_at(offset, out);
            ASSERT_TRUE(n) << c.what << " at " << offset << ": " << n.error().debug();
            ASSERT_TRUE(std::equal(out.begin(), out.end(), bytes.begin() + offset))
                << c.what << " at " << offset;
        }
        std::fill(out.begin(), out.end(), 0xee);
        auto damaged = reader->read_at(offset, out);
        ASSERT_FALSE(damaged) << c.what;
        EXPECT_EQ(damaged.error().kind(), K::AssetCorrupt) << c.what;
        // Chunk 4 was opened ahead on the worker, while chunk 3 was read, and failed no read
        // before this one.
        const auto ahead = f.env.read_ahead();
        EXPECT_NE(std::find(ahead.begin(), ahead.end(), chunk4), ahead.end()) << c.what;
        for (std::size_t i = 0; i < out.size(); ++i) {
            // Nothing of the chunk's plaintext: the buffer holds no decrypted byte.
            ASSERT_TRUE(out[i] == 0 || out[i] == 0xee) << c.what << " byte " << i;
        }
        // The damage stays in its chunk, and is met again on every read of it.
        auto after = reader->read_at(5 * C, out);
        ASSERT_TRUE(after) << c.what;
        EXPECT_TRUE(std::equal(out.begin(), out.end(), bytes.begin() + 5 * C)) << c.what;
        EXPECT_FALSE(reader->read_at(4 * C + 5, std::span(out).first(5))) << c.what;
    }
}

TEST(Rca2Stream, FailuresOnEitherSideOfThePipelineAreErrorsAndStopEveryThread) {
    const auto bytes = pattern(7 * C + 9, 6);
    struct Case {
        const char* what;
        int failing_write;  // on the writing thread; the header is write 1, chunk i write i + 2
        int failing_read;   // of the source, on the caller's thread; chunk i is read i + 1
    };
    for (const Case& c : {Case{"first chunk's write", 2, 0}, Case{"a middle chunk's write", 5, 0},
                          Case{"last chunk's write", 9, 0}, Case{"source read mid-stream", 0, 4}}) {
        Fixture f;
        if (c.failing_write) f.faults.fail(FaultOp::Write, ENOSPC, c.failing_write);
        f.env.fail_read = c.failing_read;
        auto r = write_rca2_asset(f.store, f.source(bytes));
        ASSERT_FALSE(r) << c.what;
        EXPECT_EQ(r.error().kind(), K::Io) << c.what << ": " << r.error().debug();
        EXPECT_EQ(f.env.started, 2) << c.what;  // the hashing and the writing thread
        EXPECT_EQ(f.env.live, 0) << c.what;
        EXPECT_EQ(count_files(f.store.folder), 0u) << c.what;
    }

    // A panic on the writing thread reaches the caller, never a success, and leaves no file.
    Fixture f;
    f.env.throw_on_write = 4;
    EXPECT_THROW((void)write_rca2_asset(f.store, f.source(bytes)), std::runtime_error);
    EXPECT_EQ(f.env.live, 0);
    EXPECT_EQ(count_files(f.store.folder), 0u);
}

TEST(Rca2Stream, ClosingAReaderMidStreamStopsItsReadAhead) {
    Fixture f;
    const auto bytes = pattern(8 * C, 7);
    auto asset = write_rca2_asset(f.store, f.source(bytes));
    ASSERT_TRUE(asset);
    const int writing_threads = f.env.started;
    std::vector<uint8_t> out(C);
    {
        auto reader = f.open(*asset);
        ASSERT_TRUE(reader);
        ASSERT_TRUE(reader->read_at(0, out));
        ASSERT_TRUE(reader->read_at(C, out));  // sequential: chunk 2 is read ahead now
        EXPECT_EQ(f.env.started, writing_threads + 1);
        // Moved while its worker runs: the worker goes with it, and the one it replaces stops.
        auto other = f.open(*asset);
        ASSERT_TRUE(other);
        ASSERT_TRUE(other->read_at(0, out));
        ASSERT_TRUE(other->read_at(C, out));
        EXPECT_EQ(f.env.live, 2);
        *other = std::move(*reader);
        EXPECT_EQ(f.env.live, 1);
        auto n = other->read_at(2 * C, out);
        ASSERT_TRUE(n);
        EXPECT_TRUE(std::equal(out.begin(), out.end(), bytes.begin() + 2 * C));
    }  // closed mid-stream
    EXPECT_EQ(f.env.live, 0);

    // Runs of sequential reads between jumps: chunks read ahead for nothing make way.
    {
        auto jumping = f.open(*asset);
        ASSERT_TRUE(jumping);
        for (uint64_t chunk : {1, 5, 6, 7, 3, 4, 5, 6, 7, 2}) {
            ASSERT_TRUE(jumping->read_at(chunk * C, out)) << chunk;
            ASSERT_TRUE(std::equal(out.begin(), out.end(), bytes.begin() + chunk * C)) << chunk;
        }
    }

    // Random reads start no worker at all.
    auto reader = f.open(*asset);
    ASSERT_TRUE(reader);
    const int before = f.env.started;
    for (uint64_t chunk : {5, 2, 7, 0}) ASSERT_TRUE(reader->read_at(chunk * C, out));
    EXPECT_EQ(f.env.started, before);
}

}  // namespace
}  // namespace fennu::core
