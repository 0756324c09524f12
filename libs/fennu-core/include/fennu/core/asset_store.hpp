#pragma once
// Where the library's encrypted files live, the key that wraps each file's own data key, and the
// single-sealed asset files (RCA1). Formats: asset_format.hpp.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "fennu/base/env.hpp"
#include "fennu/base/random.hpp"
#include "fennu/base/secret.hpp"
#include "fennu/core/error.hpp"

namespace fennu::core {

class Library;

struct AssetStore {
    std::filesystem::path folder;           // the library's "assets" folder
    base::SecretBuffer key_encryption_key;  // 32 bytes
    base::Env* env = &base::Env::real();    // where its files are written; outlives the store

    // Writers on other threads take their own copy.
    AssetStore clone() const { return AssetStore{folder, key_encryption_key.clone(), env}; }

    // The full path of a row's relative path, once the path passes the relative path rule.
    [[nodiscard]] Result<std::filesystem::path> path_of(std::string_view relative_path) const;
};

enum class AssetRole { Original, Thumbnail };
std::string_view asset_role_name(AssetRole role);  // "original", "thumbnail"

// nonce || ciphertext || tag, XChaCha20-Poly1305 with a fresh random nonce.
[[nodiscard]] Result<std::vector<uint8_t>> seal_with_random_nonce(
    std::span<const uint8_t> key, std::span<const uint8_t> associated_data,
    std::span<const uint8_t> plaintext, base::RandomSource& random = base::system_random());
// AssetCorrupt when the value is shorter than 40 bytes or does not authenticate.
[[nodiscard]] Result<base::SecretBuffer> open_sealed(std::span<const uint8_t> key,
                                                     std::span<const uint8_t> associated_data,
                                                     std::span<const uint8_t> sealed);

[[nodiscard]] Result<std::vector<uint8_t>> wrap_data_key(
    const AssetStore& store, std::string_view asset_id, std::span<const uint8_t> data_key,
    base::RandomSource& random = base::system_random());
// AssetCorrupt unless the wrapped key opens to exactly 32 bytes for this asset id.
[[nodiscard]] Result<base::SecretBuffer> unwrap_data_key(const AssetStore& store,
                                                         std::string_view asset_id,
                                                         std::span<const uint8_t> wrapped_key);

// Non-empty, only ASCII letters, digits, '-' and '.', not starting with '.'.
bool is_valid_relative_path(std::string_view relative_path);

// Removes the asset files of the assets folder that no asset row names and that were last written
// more than `grace` before `now`: what an import killed between writing its file and committing
// its row left behind. Young files may belong to a write in flight and stay. Returns how many went.
[[nodiscard]] Result<std::size_t> sweep_unnamed_asset_files(Library& library,
                                                            std::filesystem::file_time_type now,
                                                            std::chrono::seconds grace);

// A just-written asset file: while armed, releasing the guard deletes the file. Keep it armed
// until the transaction that records the file has committed.
class PendingAssetFile {
  public:
    PendingAssetFile() = default;
    // Removes the file through `env`, which must outlive the guard.
    explicit PendingAssetFile(std::filesystem::path path, base::Env& env = base::Env::real())
        : path_(std::move(path)), env_(&env), armed_(true) {}
    ~PendingAssetFile() { discard(); }
    PendingAssetFile(PendingAssetFile&& other) noexcept;
    PendingAssetFile& operator=(PendingAssetFile&& other) noexcept;
    PendingAssetFile(const PendingAssetFile&) = delete;
    PendingAssetFile& operator=(const PendingAssetFile&) = delete;

    const std::filesystem::path& path() const { return path_; }
    bool armed() const { return armed_; }
    // Disarms: the file stays.
    void keep() { armed_ = false; }
    // Deletes the file now (errors ignored) and disarms.
    void discard();

  private:
    std::filesystem::path path_;
    base::Env* env_ = &base::Env::real();
    bool armed_ = false;
};

// A newly written asset file whose row is not recorded yet.
struct SealedAsset {
    std::string asset_id;
    std::string relative_path;
    std::vector<uint8_t> wrapped_key;  // 72 bytes
    uint64_t byte_size = 0;            // plaintext length
    PendingAssetFile pending;
    // SHA-256 of the plaintext (64 lower-case hexadecimal digits), for the chunked files that are
    // hashed as they are written; empty otherwise.
    std::string content_hash;
};

// Seals `bytes` (at most 64 MiB) into a new RCA1 file without the library: any thread. The caller
// records it with insert_asset_row, or lets its guard delete it.
[[nodiscard]] Result<SealedAsset> seal_asset(const AssetStore& store,
                                             std::span<const uint8_t> bytes,
                                             base::RandomSource& random = base::system_random());

// seal_asset, and inserts its row through the library's connection, inside whatever transaction
// the caller has open. The caller holds the library lock and disarms the guard once that
// transaction commits.
[[nodiscard]] Result<PendingAssetFile> store_asset(
    Library& library, std::string_view memory_id, AssetRole role, std::span<const uint8_t> bytes,
    base::RandomSource& random = base::system_random());

// Records an asset file's row, inside whatever transaction the caller has open.
[[nodiscard]] Result<void> insert_asset_row(Library& library, std::string_view asset_id,
                                            std::string_view memory_id, AssetRole role,
                                            std::string_view relative_path,
                                            std::span<const uint8_t> wrapped_key,
                                            uint64_t byte_size);

// Decrypts an open RCA1 file; body_length is its size minus the 4-byte magic.
[[nodiscard]] Result<base::SecretBuffer> read_rca1(base::Env& env, int fd,
                                                   std::string_view asset_id,
                                                   std::span<const uint8_t> data_key,
                                                   uint64_t body_length);

// Decrypts an open RCA1 file into `out_fd` piece by piece through `buffer` (wiped before
// returning), without holding the whole plaintext; gives its length. The file is authenticated at
// its end only: after a failure, what reached `out_fd` must be thrown away.
[[nodiscard]] Result<uint64_t> write_rca1_plaintext(base::Env& env, int fd,
                                                    std::string_view asset_id,
                                                    std::span<const uint8_t> data_key,
                                                    uint64_t body_length, int out_fd,
                                                    std::span<uint8_t> buffer);

}  // namespace fennu::core
