#pragma once
// The open, decrypted library: opening (and creating) it, its keys and its status.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "fennu/base/bookmark_opener.hpp"
#include "fennu/base/key_store.hpp"
#include "fennu/base/poison.hpp"
#include "fennu/base/random.hpp"
#include "fennu/base/secret.hpp"
#include "fennu/core/asset_store.hpp"
#include "fennu/core/db.hpp"
#include "fennu/core/error.hpp"
#include "fennu/core/readers.hpp"
#include "fennu/core/vector_index.hpp"

namespace fennu::core {

inline constexpr std::size_t kKeySize = 32;
inline constexpr std::string_view kDatabaseFileName = "fennu.db";
inline constexpr std::string_view kAssetsFolderName = "assets";

enum class KeyPurpose { DatabaseKey, AssetKey };

class ScanWorkers;
struct LogBound;

// The most the write-ahead log is let grow to, in bytes.
inline constexpr int64_t kWriteAheadLogLimit = 64 * 1024 * 1024;

// Converts a picture to JPEG; nothing when it cannot.
class ImageConverter {
  public:
    virtual ~ImageConverter() = default;
    virtual std::optional<std::vector<uint8_t>> convert(std::span<const uint8_t> picture) = 0;
};

class Library {
  public:
    Library(std::filesystem::path root, db::Connection conn, base::SecretBuffer master_key,
            AssetStore assets);
    Library(Library&&) noexcept;
    Library& operator=(Library&&) noexcept;
    ~Library();

    const std::filesystem::path& root() const { return root_; }
    db::Connection& conn() { return conn_; }
    // The read-only connections searches use without the library lock; closed with the library.
    std::shared_ptr<Readers> readers() const { return readers_; }
    const AssetStore& assets() const { return assets_; }
    // The operating-system seam the library's files and clocks go through: the one it was opened
    // with (the real one by default) until set_env names another, which must outlive the library.
    base::Env& env() const { return *assets_.env; }
    void set_env(base::Env& env) { assets_.env = &env; }
    std::span<const uint8_t> master_key() const { return master_key_.span(); }

    base::BookmarkOpener* bookmark_opener() const { return bookmark_opener_.get(); }
    // Kept alive by its holder, so an original can be opened after the library lock is released.
    std::shared_ptr<base::BookmarkOpener> shared_bookmark_opener() const {
        return bookmark_opener_;
    }
    void set_bookmark_opener(std::shared_ptr<base::BookmarkOpener> opener) {
        bookmark_opener_ = std::move(opener);
    }
    std::shared_ptr<ImageConverter> image_converter() const { return image_converter_; }
    void set_image_converter(std::shared_ptr<ImageConverter> converter) {
        image_converter_ = std::move(converter);
    }
    // The in-memory vector copy; its lock is always taken after the application's library lock.
    base::PoisonableMutex<VectorIndex>& vectors() { return *vectors_; }
    // The threads that scan the vector copy; stopped when the library closes.
    ScanWorkers& scan_workers() { return *scan_workers_; }

    // Bounds the write-ahead log at `bytes` (kWriteAheadLogLimit when opened).
    [[nodiscard]] Result<void> limit_write_ahead_log(int64_t bytes);

  private:
    std::filesystem::path root_;
    db::Connection conn_;
    base::SecretBuffer master_key_;
    std::shared_ptr<Readers> readers_;
    AssetStore assets_;
    std::shared_ptr<base::BookmarkOpener> bookmark_opener_;
    std::shared_ptr<ImageConverter> image_converter_;
    std::unique_ptr<base::PoisonableMutex<VectorIndex>> vectors_ =
        std::make_unique<base::PoisonableMutex<VectorIndex>>();
    std::unique_ptr<ScanWorkers> scan_workers_;
    // Read by the hook the writer's connection runs after each commit; declared after readers_,
    // which it points to.
    std::unique_ptr<LogBound> log_bound_;
};

struct LibraryStatus {
    int64_t memory_count = 0;
    int64_t schema_version = 0;
    std::string cipher_version;
};

// Opens the library in `folder`, creating it (and a new master key) when it has no database. Its
// files go through `env` (Library::env), which must outlive it.
[[nodiscard]] Result<Library> open_library(const std::filesystem::path& folder,
                                           base::KeyStore& key_store,
                                           base::RandomSource& random = base::system_random(),
                                           base::Env& env = base::Env::real());

// HKDF-SHA256 of the master key with an empty salt and the purpose's fixed label.
base::SecretBuffer derive_library_key(std::span<const uint8_t> master_key, KeyPurpose purpose);

// Opens, keys, configures and migrates one database file.
[[nodiscard]] Result<db::Connection> open_connection(const std::filesystem::path& path,
                                                     std::span<const uint8_t> db_key,
                                                     base::Env& env = base::Env::real());

[[nodiscard]] Result<std::string> check_cipher_available(db::Connection& conn);

[[nodiscard]] Result<LibraryStatus> count_memories(Library& library);

}  // namespace fennu::core
