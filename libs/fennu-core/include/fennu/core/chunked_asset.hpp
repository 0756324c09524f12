#pragma once
// Chunked asset files (RCA2): large originals streamed from disk into 1 MiB sealed chunks, and
// read back at any position decrypting only the chunks that cover it. Format: asset_format.hpp.

#include <array>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "fennu/base/env.hpp"
#include "fennu/base/random.hpp"
#include "fennu/base/secret.hpp"
#include "fennu/base/sha256.hpp"
#include "fennu/base/unique_fd.hpp"
#include "fennu/core/asset_store.hpp"
#include "fennu/core/byte_reader.hpp"
#include "fennu/core/error.hpp"

namespace fennu::core {

// The source of a new RCA2 asset, as the caller measured and hashed it before.
struct Rca2Source {
    std::filesystem::path path;
    uint64_t expected_size = 0;
    // SHA-256, 64 lower-case hexadecimal digits. Nothing when the copy is the hashing pass: the
    // caller then takes the hash of what was copied from the SealedAsset.
    std::optional<std::string> expected_hash;
    // When set, the source is read from this descriptor's start (not owned; positioned reads)
    // and `path` is not opened.
    int file = -1;
};

// Streams the source into a new RCA2 file, hashing it on the way: a source that no longer has
// the expected size or hash is AssetCorrupt and leaves no file. Touches no database; any thread.
// Hashing, sealing and writing overlap on two helper threads started through the store's Env;
// all are joined before it returns.
[[nodiscard]] Result<SealedAsset> write_rca2_asset(
    const AssetStore& store, const Rca2Source& source,
    base::RandomSource& random = base::system_random());

// Writes a whole RCA2 file of exactly `length` plaintext bytes from `reader` into the new,
// empty `destination`, and flushes it to stable storage, through `env`. With `hash`, every byte
// read is also hashed, on a helper thread while later chunks are sealed; the sealed chunks are
// written on another. Holds at most four chunks whatever the length; every thread it starts has
// ended when it returns, on every path.
[[nodiscard]] Result<void> write_chunked_file(int destination, std::span<const uint8_t> data_key,
                                              std::string_view asset_id, ByteReader& reader,
                                              uint64_t length, base::Sha256* hash = nullptr,
                                              base::RandomSource& random = base::system_random(),
                                              base::Env& env = base::Env::real());

// The file size a header implies; nothing for sizes no writer could produce.
std::optional<uint64_t> rca2_file_size(uint32_t chunk_size, uint64_t length);

class ChunkCipher;
class ChunkReadAhead;
struct ChunkedFile;

// An open RCA2 file with a cache of one decrypted chunk. A read that covers a whole chunk opens
// it straight into the caller's buffer. Reading chunk after chunk opens every other chunk ahead on
// a worker thread (started through the Env, joined when the reader goes) while the caller's
// thread opens the one between; a chunk that fails there fails the read that reaches it, and no
// plaintext leaves before its chunk is authenticated.
class ChunkedReader {
  public:
    // Checks the header against the file's size and authenticates it with the first chunk, which
    // stays cached; AssetCorrupt when either fails.
    // Reads through `env`, which must outlive the reader.
    [[nodiscard]] static Result<ChunkedReader> open(const std::filesystem::path& path,
                                                    std::string_view asset_id,
                                                    std::span<const uint8_t> data_key,
                                                    base::Env& env = base::Env::real());
    ~ChunkedReader();
    ChunkedReader(ChunkedReader&&) noexcept;
    ChunkedReader& operator=(ChunkedReader&&) noexcept;

    uint64_t length() const;
    uint32_t chunk_size() const;
    // Bytes copied; fewer than asked only at the end, 0 at or past it.
    [[nodiscard]] Result<std::size_t> read_at(uint64_t offset, std::span<uint8_t> out);

  private:
    ChunkedReader() = default;
    // Chunk `index` into the caller's `out` (exactly its plaintext length), or into the cache
    // when there is none; what was written is wiped on failure.
    [[nodiscard]] Result<void> fetch(uint64_t index, std::optional<std::span<uint8_t>> out);

    std::shared_ptr<const ChunkedFile> file_;  // shared with the read-ahead worker
    std::unique_ptr<ChunkCipher> cipher_;      // holds the data key; this thread's only
    base::SecretBuffer cache_;                 // one chunk's plaintext
    std::optional<uint64_t> cached_index_;
    std::optional<uint64_t> last_fetched_;
    std::unique_ptr<ChunkReadAhead> ahead_;  // from the first sequential read on
};

}  // namespace fennu::core
