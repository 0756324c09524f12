#pragma once
// The open, decrypted library: opening (and creating) it, its keys and its status.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "fennu/core/asset_store.hpp"
#include "fennu/core/db.hpp"
#include "fennu/core/error.hpp"
#include "fennu/core/key_store.hpp"
#include "fennu/core/poison.hpp"
#include "fennu/core/random.hpp"
#include "fennu/core/secret.hpp"
#include "fennu/core/vector_index.hpp"

namespace fennu::core {

// The key store account that holds the library's 32-byte master key.
inline constexpr std::string_view kMasterKeyAccount = "hvulfz-ndd-d7";
inline constexpr std::size_t kKeySize = 32;
inline constexpr std::string_view kDatabaseFileName = "fennu.db";
inline constexpr std::string_view kAssetsFolderName = "assets";

enum class KeyPurpose { DatabaseKey, AssetKey };

// Opens the original of a memory reached through its bookmark; gives a read-only descriptor.
class BookmarkOpener {
  public:
    virtual ~BookmarkOpener() = default;
    [[nodiscard]] virtual std::expected<int, IoError> open(std::span<const uint8_t> bookmark) = 0;
};

// Converts a picture to JPEG; nothing when it cannot.
class ImageConverter {
  public:
    virtual ~ImageConverter() = default;
    virtual std::optional<std::vector<uint8_t>> convert(std::span<const uint8_t> picture) = 0;
};

class Library {
  public:
    Library(std::filesystem::path root, db::Connection conn, SecretBuffer master_key,
            AssetStore assets);
    Library(Library&&) noexcept = default;
    Library& operator=(Library&&) noexcept = default;

    const std::filesystem::path& root() const { return root_; }
    db::Connection& conn() { return conn_; }
    const AssetStore& assets() const { return assets_; }
    std::span<const uint8_t> master_key() const { return master_key_.span(); }

    BookmarkOpener* bookmark_opener() const { return bookmark_opener_.get(); }
    void set_bookmark_opener(std::unique_ptr<BookmarkOpener> opener) {
        bookmark_opener_ = std::move(opener);
    }
    std::shared_ptr<ImageConverter> image_converter() const { return image_converter_; }
    void set_image_converter(std::shared_ptr<ImageConverter> converter) {
        image_converter_ = std::move(converter);
    }
    // The in-memory vector copy; its lock is always taken after the application's library lock.
    PoisonableMutex<VectorIndex>& vectors() { return *vectors_; }

  private:
    std::filesystem::path root_;
    db::Connection conn_;
    SecretBuffer master_key_;
    AssetStore assets_;
    std::unique_ptr<BookmarkOpener> bookmark_opener_;
    std::shared_ptr<ImageConverter> image_converter_;
    std::unique_ptr<PoisonableMutex<VectorIndex>> vectors_ =
        std::make_unique<PoisonableMutex<VectorIndex>>();
};

struct LibraryStatus {
    int64_t memory_count = 0;
    int64_t schema_version = 0;
    std::string cipher_version;
};

// Opens the library in `folder`, creating it (and a new master key) when it has no database.
[[nodiscard]] Result<Library> open_library(const std::filesystem::path& folder, KeyStore& key_store,
                                           RandomSource& random = system_random());

// HKDF-SHA256 of the master key with an empty salt and the purpose's fixed label.
SecretBuffer derive_library_key(std::span<const uint8_t> master_key, KeyPurpose purpose);

// Opens, keys, configures and migrates one database file.
[[nodiscard]] Result<db::Connection> open_connection(const std::filesystem::path& path,
                                                     std::span<const uint8_t> db_key);

[[nodiscard]] Result<std::string> check_cipher_available(db::Connection& conn);

[[nodiscard]] Result<LibraryStatus> count_memories(Library& library);

}  // namespace fennu::core
