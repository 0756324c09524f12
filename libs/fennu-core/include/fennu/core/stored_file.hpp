#pragma once
// A memory's original opened for reading, whatever form it is kept in.

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "fennu/base/env.hpp"
#include "fennu/base/secret.hpp"
#include "fennu/base/unique_fd.hpp"
#include "fennu/core/byte_reader.hpp"
#include "fennu/core/chunked_asset.hpp"
#include "fennu/core/error.hpp"

namespace fennu::core {

class Library;
class ImageConverter;

// Belongs to one thread at a time; needs no lock, and outlives the library lock it was opened
// under. Releasing it closes its file and wipes its key and plaintext.
class StoredFile final : public ByteReader {
  public:
    // An RCA1 file, decrypted whole on its first read.
    struct Sealed {
        base::UniqueFd file;
        std::string asset_id;
        base::SecretBuffer data_key;
        uint64_t body_length = 0;  // file size minus the magic
    };
    struct InMemory {
        base::SecretBuffer bytes;
    };
    using Chunked = ChunkedReader;
    // The user's own file, reached through its bookmark.
    struct Plain {
        base::UniqueFd file;
        uint64_t size = 0;
    };
    using Content = std::variant<Sealed, InMemory, Chunked, Plain>;

    // Reads its file through `env`, which must outlive it.
    explicit StoredFile(Content content, base::Env& env = base::Env::real())
        : content_(std::move(content)), env_(&env) {}
    StoredFile(StoredFile&&) noexcept = default;
    StoredFile& operator=(StoredFile&&) noexcept = default;

    const Content& content() const { return content_; }
    uint64_t length() const;

    // Bytes read at `offset`; fewer than asked only at the end (or when a plain file shrank).
    [[nodiscard]] Result<std::size_t> read_at(uint64_t offset, std::span<uint8_t> out);
    // Sequential read from the read position; a library error becomes invalid data with its
    // message as text.
    [[nodiscard]] std::expected<std::size_t, base::IoError> read(std::span<uint8_t> out) override;
    // The whole plaintext, at most 64 MiB; consumes the file.
    [[nodiscard]] Result<base::SecretBuffer> read_all() &&;
    // Writes the whole plaintext to `fd` through `buffer` (wiped before returning) and gives its
    // length; consumes the file. A sealed file is decrypted piece by piece and authenticated at
    // its end only: after a failure, what reached `fd` must be thrown away.
    [[nodiscard]] Result<uint64_t> write_to(int fd, std::span<uint8_t> buffer) &&;

  private:
    Content content_;
    base::Env* env_;
    uint64_t position_ = 0;
};

// The memory's original: its encrypted copy, or its own file through the bookmark opener; nothing
// when there is none to open. The caller holds the library lock.
[[nodiscard]] Result<std::optional<StoredFile>> open_memory_original(Library& library,
                                                                     std::string_view memory_id);

// A memory's thumbnail: the decrypted thumbnail bytes, or the original of a picture without one.
using Thumbnail = std::variant<base::SecretBuffer, StoredFile>;
[[nodiscard]] Result<std::optional<Thumbnail>> read_thumbnail(Library& library,
                                                              std::string_view memory_id);

// The picture's bytes after checking them against the memory's content hash; HEIC and WebP are
// converted to JPEG first.
[[nodiscard]] Result<base::SecretBuffer> read_verified_image(StoredFile file,
                                                             std::string_view expected_hash,
                                                             ImageConverter* converter);

}  // namespace fennu::core
