/*
 * Tests the RCA2 asset format end to end: write_rca2_asset seals a source file into the store in
 * chunks, the data key is unwrapped, and a ChunkedReader gives the plaintext back. Some tests
 * cover sizes and offsets around chunk boundaries; others misdescribe the source, exhaust the
 * random source or damage the stored file, and expect a specific error kind. Failed writes into
 * the store must also leave its folder empty. Fixture gives a test its own temporary folder and
 * store, so its files are not shared with other tests.
 */
#include "fennu/core/chunked_asset.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "asset_fixtures.hpp"
#include "assets/asset_format.hpp"
#include "fennu/base/sha256.hpp"
#include "fennu/core/stored_file.hpp"
#include "test_support.hpp"

namespace fennu::core {

using base::IoError;
using base::SecretBuffer;
using base::sha256_hex;
using base::UniqueFd;

namespace {

namespace fs = std::filesystem;
using namespace testing;
using namespace base::testing;
using K = LibraryError::Kind;

constexpr uint64_t C = asset_format::kRca2ChunkSize;

struct Fixture {
    TempDir dir;
    // Built from dir, so dir has to stay declared above it.
    AssetStore store{dir / "assets", SecretBuffer(pattern(32, 77))};
    Fixture() { fs::create_directories(store.folder); }

    // Describes the file truthfully; tests then alter the expected size, hash or path to make the
    // description and the file disagree.
    Rca2Source source(const std::vector<uint8_t>& bytes, const std::string& name = "source") {
        write_file(dir / name, bytes);
        return Rca2Source{dir / name, bytes.size(), sha256_hex(bytes)};
    }

    Result<ChunkedReader> open(const SealedAsset& asset, const std::string& id = {}) {
        // Unwraps under the asset's own id even when id names another, so a wrong id is met by the
        // reader and not by the key unwrapping.
        auto key = unwrap_data_key(store, asset.asset_id, asset.wrapped_key);
        if (!key) return fail(key.error());
        return ChunkedReader::open(store.folder / asset.relative_path,
                                   id.empty() ? asset.asset_id : id, key->span());
    }
};

Result<std::vector<uint8_t>> read_whole(ChunkedReader& reader) {
    std::vector<uint8_t> out(reader.length());
    std::size_t done = 0;
    while (done < out.size()) {
        // An odd step so that reads straddle chunk boundaries.
        const std::size_t step = std::min<std::size_t>(out.size() - done, 700001);
        auto n = reader.read_at(done, std::span(out).subspan(done, step));
        if (!n) return fail(n.error());
        // A zero read before the end stops the loop, and the resize below returns a short vector.
        // The caller's comparison then fails, where the loop would otherwise never finish.
        if (*n == 0) break;
        done += *n;
    }
    out.resize(done);
    return out;
}

TEST(Rca2Write, RoundTripsAtTheBoundarySizes) {
    Fixture f;
    // A file is a 32-byte header, the plaintext and a 16-byte tag per chunk. Size 0 still has one
    // empty chunk: 32 + 16 = 48. C is 1048576, so one full chunk gives 32 + C + 16 = 1048624, and
    // C + 1 needs a second tag: 32 + C + 1 + 32 = 1048641.
    const std::vector<std::pair<uint64_t, uint64_t>> cases = {
        {0, 48}, {1, 49}, {C, 1048624}, {C + 1, 1048641}, {3 * C + 100, 32 + 3 * (C + 16) + 116}};
    for (auto [size, file_size] : cases) {
        SCOPED_TRACE(size);
        const auto bytes = pattern(size, static_cast<uint32_t>(size));
        auto asset = write_rca2_asset(f.store, f.source(bytes));
        ASSERT_TRUE(asset) << asset.error().debug();
        asset->pending.keep();
        const fs::path path = f.store.folder / asset->relative_path;
        EXPECT_EQ(asset->relative_path, asset->asset_id + ".rca");
        EXPECT_EQ(asset->byte_size, size);
        EXPECT_EQ(asset->wrapped_key.size(), 72u);
        EXPECT_EQ(fs::file_size(path), file_size);
        EXPECT_EQ(rca2_file_size(C, size), file_size);
        EXPECT_EQ(mode_of(path), 0600);
        EXPECT_EQ(file_prefix(path, 4), "RCA2");

        auto reader = f.open(*asset);
        ASSERT_TRUE(reader) << reader.error().debug();
        EXPECT_EQ(reader->length(), size);
        auto back = read_whole(*reader);
        ASSERT_TRUE(back) << back.error().debug();
        EXPECT_EQ(*back, bytes);
        std::array<uint8_t, 4> probe{};
        EXPECT_EQ(*reader->read_at(size, probe), 0u);
    }
}

TEST(Rca2Read, PositionedReadsAcrossChunkBoundaries) {
    Fixture f;
    const uint64_t L = 3 * C + 100;
    const auto bytes = pattern(L, 5);
    auto asset = write_rca2_asset(f.store, f.source(bytes));
    ASSERT_TRUE(asset);
    auto reader = f.open(*asset);
    ASSERT_TRUE(reader);

    struct Case {
        uint64_t offset, length, expected;
    };
    // L makes four chunks. Offset C - 1 with length 2C + 2 ends at 3C + 1, taking the last byte of
    // chunk 0, all of chunks 1 and 2 and the first byte of chunk 3. Requests past the end are cut:
    // 500 bytes at 3C give 100, and offsets at or beyond L succeed with 0.
    for (const Case& c : {Case{0, 10, 10}, Case{C - 5, 10, 10}, Case{C - 1, 2 * C + 2, 2 * C + 2},
                          Case{3 * C, 100, 100}, Case{3 * C, 500, 100}, Case{L - 3, 10, 3},
                          Case{L, 5, 0}, Case{L + 100, 5, 0}, Case{5, 0, 0}, Case{0, L + 9, L}}) {
        std::vector<uint8_t> out(c.length, 0xee);
        auto n = reader->read_at(c.offset, out);
        ASSERT_TRUE(n) << c.offset;
        ASSERT_EQ(*n, c.expected) << c.offset << "+" << c.length;
        EXPECT_TRUE(std::equal(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(*n),
                               bytes.begin() + static_cast<std::ptrdiff_t>(c.offset)))
            << c.offset;
    }
}

TEST(Rca2Read, KeepsTheLastDecryptedChunk) {
    Fixture f;
    auto asset = write_rca2_asset(f.store, f.source(pattern(2 * C, 6)));
    ASSERT_TRUE(asset);
    auto reader = f.open(*asset);
    ASSERT_TRUE(reader);
    std::array<uint8_t, 16> out{};
    ASSERT_TRUE(reader->read_at(10, out));

    // Damage chunk 0 on disk: further reads inside it are served from the cache...
    const fs::path path = f.store.folder / asset->relative_path;
    auto stored = read_file(path);
    stored[32 + 100] ^= 1;
    write_file(path, stored);
    EXPECT_TRUE(reader->read_at(1000, out));
    // ...until another chunk replaced it.
    EXPECT_TRUE(reader->read_at(C + 5, out));
    // Chunk 0 has to come from disk again here, and its changed ciphertext no longer matches its
    // tag.
    auto again = reader->read_at(10, out);
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().kind(), K::AssetCorrupt);
}

TEST(Rca2Write, SourceThatChangedGivesCorruptAndNoFile) {
    Fixture f;
    const auto bytes = pattern(C + 7, 8);
    struct Case {
        const char* name;
        uint64_t expected_size;
        std::string expected_hash;
    };
    const std::string hash = sha256_hex(bytes);
    auto other = bytes;
    other[C] ^= 1;
    // The names tell how the source seems to have changed since it was described: "grew" expects
    // one byte fewer than the file holds. The size cases keep the true hash and "changed" keeps
    // the true size, so each mismatch is tested alone.
    for (const Case& c :
         {Case{"grew", bytes.size() - 1, hash}, Case{"shrank", bytes.size() + 1, hash},
          Case{"changed", bytes.size(), sha256_hex(other)},
          Case{"shrank by a chunk", bytes.size() + C, hash}}) {
        auto source = f.source(bytes);
        source.expected_size = c.expected_size;
        source.expected_hash = c.expected_hash;
        auto r = write_rca2_asset(f.store, source);
        ASSERT_FALSE(r) << c.name;
        EXPECT_EQ(r.error().kind(), K::AssetCorrupt) << c.name;
        EXPECT_EQ(count_files(f.store.folder), 0u) << c.name;
    }
}

TEST(Rca2Write, LimitsAndFailuresLeaveNoFile) {
    Fixture f;
    auto source = f.source(pattern(100));
    // ASSERT_FALSE returns only from this lambda, so a failed case does not stop the ones after
    // it.
    auto expect = [&](Result<SealedAsset> r, K kind, const char* what) {
        ASSERT_FALSE(r) << what;
        EXPECT_EQ(r.error().kind(), kind) << what << ": " << r.error().debug();
        EXPECT_EQ(count_files(f.store.folder), 0u) << what;
    };

    auto too_large = source;
    // The expected size alone must decide this: the file holds 100 bytes, and running out of
    // source would give AssetCorrupt instead.
    too_large.expected_size = (2ull << 30) + 1;
    expect(write_rca2_asset(f.store, too_large), K::AssetTooLarge, "2 GiB + 1");
    // 2 GiB itself passes the limit and fails only because this source is short.
    auto limit = source;
    limit.expected_size = 2ull << 30;
    expect(write_rca2_asset(f.store, limit), K::AssetCorrupt, "2 GiB");

    auto missing = source;
    missing.path = f.dir / "missing";
    expect(write_rca2_asset(f.store, missing), K::Io, "missing source");

    // Asset id, data key, wrap nonce, nonce prefix.
    for (int good = 0; good < 4; ++good) {
        // With good = 2 the asset id and data key get their bytes, and the wrap nonce is the draw
        // that fails.
        RandomThatRunsOut random(good);
        expect(write_rca2_asset(f.store, source, random), K::Random, "random");
    }

    auto folder_gone = f.store.clone();
    folder_gone.folder = f.dir / "no-such-folder";
    auto r = write_rca2_asset(folder_gone, source);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), K::Io);
}

// A reader whose source changes under it, or fails.
class ScriptedReader final : public ByteReader {
  public:
    ScriptedReader(std::vector<uint8_t> bytes, bool fail_at_end)
        : bytes_(std::move(bytes)), fail_at_end_(fail_at_end) {}
    std::expected<std::size_t, IoError> read(std::span<uint8_t> out) override {
        // The error comes once all bytes are handed out, so the writer has already taken good data
        // by then. Without the flag the read returns 0 there, as at the end of a file. pos_ never
        // exceeds bytes_.size(), which keeps the subtraction below from wrapping.
        if (pos_ == bytes_.size() && fail_at_end_) return std::unexpected(IoError::from_errno(EIO));
        const std::size_t n = std::min(out.size(), bytes_.size() - pos_);
        std::copy_n(bytes_.begin() + static_cast<std::ptrdiff_t>(pos_), n, out.begin());
        pos_ += n;
        return n;
    }

  private:
    std::vector<uint8_t> bytes_;
    bool fail_at_end_;
    std::size_t pos_ = 0;
};

TEST(Rca2Write, ChunkedWriterChecksItsSourceAsItStreams) {
    TempDir dir;
    const auto key = pattern(32, 1);
    const std::string id = "0f6c3d2e-1111-4222-8333-444455556666";
    struct Case {
        const char* name;
        std::size_t source_size;
        uint64_t length;
        bool fail_at_end;
        std::optional<K> expected;
    };
    int n = 0;
    for (const Case& c : {Case{"exact", 2 * C, 2 * C, false, std::nullopt},
                          Case{"longer", 2 * C + 1, 2 * C, false, K::AssetCorrupt},
                          Case{"shorter", 2 * C - 1, 2 * C, false, K::AssetCorrupt},
                          Case{"read error", C, 2 * C, true, K::Io}}) {
        ScriptedReader reader(pattern(c.source_size, 2), c.fail_at_end);
        UniqueFd fd(::open((dir / std::to_string(n++)).c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600));
        ASSERT_TRUE(fd);
        // No hash is passed here, only a length. The "longer" source has one byte beyond it, which
        // shows only if the writer reads on after the last chunk.
        auto r = write_chunked_file(fd.get(), key, id, reader, c.length);
        if (!c.expected) {
            EXPECT_TRUE(r) << c.name;
        } else {
            ASSERT_FALSE(r) << c.name;
            EXPECT_EQ(r.error().kind(), *c.expected) << c.name;
        }
    }
}

TEST(Rca2Tampering, DamagedFilesAreCorruptOnOpenOrRead) {
    Fixture f;
    const auto bytes = pattern(2 * C + 10, 9);
    auto asset = write_rca2_asset(f.store, f.source(bytes));
    ASSERT_TRUE(asset);
    asset->pending.keep();
    const fs::path path = f.store.folder / asset->relative_path;
    const auto original = read_file(path);
    // Sealed size of a full chunk. The 2C + 10 bytes make two of these, at offsets 32 and 32 +
    // stride, and a last chunk of 10 + 16 bytes.
    const std::size_t stride = C + 16;

    auto check = [&](const std::vector<uint8_t>& stored, const std::string& what,
                     const std::string& id = {}) {
        write_file(path, stored);
        auto reader = f.open(*asset, id);
        if (reader) {
            auto all = read_whole(*reader);
            ASSERT_FALSE(all) << what;
            EXPECT_EQ(all.error().kind(), K::AssetCorrupt) << what;
        } else {
            EXPECT_EQ(reader.error().kind(), K::AssetCorrupt) << what;
        }
    };
    // Overwrites a little-endian field in a fresh copy: (16 << 20) + 1 in 4 bytes becomes 01 00 00
    // 01. In the header, offset 20 holds the chunk size and offset 24 the length.
    auto with_le = [&](std::size_t at, uint64_t value, std::size_t size) {
        auto changed = original;
        for (std::size_t i = 0; i < size; ++i)
            changed[at + i] = static_cast<uint8_t>(value >> (8 * i));
        return changed;
    };

    check(std::vector<uint8_t>(original.begin(), original.end() - 1), "truncated by one");
    auto longer = original;
    longer.push_back(0);
    check(longer, "extended by one");
    check(std::vector<uint8_t>(original.begin(), original.begin() + 31), "short header");
    check(with_le(24, bytes.size() - 1, 8), "length field");
    check(with_le(20, 0, 4), "chunk size 0");
    check(with_le(20, (16u << 20) + 1, 4), "chunk size 16 MiB + 1");
    check(with_le(24, ~uint64_t{0}, 8), "length overflowing the size arithmetic");
    check(with_le(24, 1ull << 40, 8), "length no writer makes");
    check(with_le(20, 3, 4), "chunk size changed");
    {
        // Cut at a chunk boundary with a matching header: the last-chunk flag still fails it.
        auto cut = with_le(24, 2 * C, 8);
        cut.resize(32 + 2 * stride);
        check(cut, "last chunk dropped");
    }
    {
        // Emptied: no length and nothing after the header; the one empty chunk does not open.
        auto emptied = with_le(24, 0, 8);
        // Leaves the header and 16 bytes, the right size for an empty asset. Those 16 are the
        // start of chunk 0's ciphertext, now in the place of a tag.
        emptied.resize(48);
        check(emptied, "emptied");
    }
    {
        auto swapped = original;
        // Both copies read from original, so the second does not pick up the first one's result.
        // The chunks are whole and the file size still fits; the chunk index bound into each nonce
        // and associated data gives them away.
        std::copy_n(original.begin() + 32, stride, swapped.begin() + 32 + stride);
        std::copy_n(original.begin() + 32 + stride, stride, swapped.begin() + 32);
        check(swapped, "chunks swapped");
    }
    std::vector<std::size_t> positions;
    for (std::size_t i = 0; i < 32; ++i) positions.push_back(i);
    for (std::size_t chunk = 0; chunk < 3; ++chunk) {
        const std::size_t start = 32 + chunk * stride;
        const std::size_t end = chunk < 2 ? start + stride : original.size();
        // Picks the first two ciphertext bytes, the last one (end - 17), and the first and last
        // tag bytes (end - 16 and end - 1). In the 26-byte last chunk, end - 17 is start + 9.
        for (std::size_t p : {start, start + 1, end - 17, end - 16, end - 1})
            positions.push_back(p);
    }
    for (std::size_t p : positions) {
        auto flipped = original;
        flipped[p] ^= 0x80;
        check(flipped, "flipped byte " + std::to_string(p));
    }
    // The stored bytes are intact here; only the id given to the reader differs.
    check(original, "another asset id", "00000000-0000-4000-8000-000000000000");

    // Puts the undamaged bytes back, to show that the refusals came from the damage and not from
    // the setup.
    write_file(path, original);
    auto reader = f.open(*asset);
    ASSERT_TRUE(reader);
    EXPECT_EQ(*read_whole(*reader), bytes);
}

}  // namespace
}  // namespace fennu::core
