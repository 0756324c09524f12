#pragma once
// Turning one document, text file, web page or picture into a memory. Reading and classifying
// (read_document) needs no library and runs without its lock, and so may sealing the original
// (seal_asset); storing (store_document) writes the memory, its encrypted original and its
// passages in one transaction under the lock.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "fennu/base/clock.hpp"
#include "fennu/base/env.hpp"
#include "fennu/base/random.hpp"
#include "fennu/base/secret.hpp"
#include "fennu/base/unique_fd.hpp"
#include "fennu/core/asset_store.hpp"
#include "fennu/core/error.hpp"
#include "fennu/core/extractor.hpp"
#include "fennu/core/places.hpp"
#include "fennu/core/source_type.hpp"
#include "fennu/platform/document_kind.hpp"

namespace fennu::core {

class Library;

// The class of a file, decided by its extension alone. Values 0 to 10 are the document kinds.
class ImportKind {
  public:
    enum Value : uint8_t { PlainText = 11, Html = 12, Image = 13 };

    constexpr ImportKind(Value value) : value_(value) {}
    constexpr ImportKind(platform::DocumentKind kind) : value_(kind.value()) {}

    constexpr uint8_t value() const { return value_; }
    std::optional<platform::DocumentKind> document_kind() const;
    // Largest file of this class, in bytes.
    uint64_t size_limit() const;

    bool operator==(const ImportKind&) const = default;

  private:
    uint8_t value_;
};

inline constexpr uint64_t kDocumentSizeLimit = 50ull << 20;  // 52,428,800
inline constexpr uint64_t kTextSizeLimit = 10ull << 20;      // 10,485,760
inline constexpr uint64_t kImageSizeLimit = 32ull << 20;     // 33,554,432

// Why a file was not imported. The numbers cross to the page: never renumber.
enum class ImportSkip : uint8_t {
    NotAFile = 0,
    TooLarge = 1,
    Unsupported = 2,
    WrongContent = 3,
    NotText = 4,
    Empty = 5,
    ExtractionFailed = 6,
    // The helper timed out or failed without judging the file: worth another try later.
    ExtractionInterrupted = 7,
};

// The extension of the path's file name: nothing for "README", ".bashrc" or "..", empty for a
// name ending in ".". Not lower-cased.
std::optional<std::string> file_extension(const std::filesystem::path& path);

// The class of a lower-case extension; nothing when it has none.
std::optional<ImportKind> import_kind_for_extension(std::string_view extension);
// The class of the file's extension, in any case; nothing when it has none.
std::optional<ImportKind> import_kind_for_path(const std::filesystem::path& path);

struct ImportedDocument {
    std::optional<int64_t> modified;         // the file's modification time; absent before 1970
    PhotoInfo photo;                         // pictures only
    base::SecretBuffer bytes;                // the whole file
    std::optional<base::SecretBuffer> body;  // text to cut into passages
    std::string content_hash;                // SHA-256 of `bytes`; empty: store_document takes it
    std::optional<std::string> title;
    std::optional<std::vector<uint8_t>> source_bookmark;  // set by the caller
    std::string mime_type;
    bool in_place = false;  // set by the caller; only effective with a bookmark
    ImportKind kind = ImportKind::PlainText;
};

using DocumentRead = std::variant<ImportedDocument, ImportSkip>;

// Reads and classifies the file and extracts its text and photo facts. A file that cannot be
// imported is an ImportSkip; only status, open and read failures are errors. Any thread.
[[nodiscard]] Result<DocumentRead> read_document(const std::filesystem::path& path,
                                                 const DocumentExtractor& extractor,
                                                 base::Env& env = base::Env::real());
// The same over a file the caller opened (a walk that opens each entry relative to its folder);
// `path` only names it. Anything but a regular file is NotAFile.
[[nodiscard]] Result<DocumentRead> read_document(base::UniqueFd file,
                                                 const std::filesystem::path& path,
                                                 const DocumentExtractor& extractor,
                                                 base::Env& env = base::Env::real());

struct StoreOutcome {
    enum class Kind { Created, Duplicate };
    Kind kind = Kind::Created;
    std::string memory_id;

    static StoreOutcome created(std::string id) { return {Kind::Created, std::move(id)}; }
    static StoreOutcome duplicate(std::string id) { return {Kind::Duplicate, std::move(id)}; }
    bool operator==(const StoreOutcome&) const = default;
};

// Makes the memory, or finds the one with the same bytes. The new-memory path leaves no row and
// no file behind when it fails. The caller holds the library lock.
[[nodiscard]] Result<StoreOutcome> store_document(
    Library& library, ImportedDocument document, base::RandomSource& random = base::system_random(),
    const base::Clock& clock = base::system_clock());
// The same with the original the caller already sealed from the document's bytes (seal_asset,
// with the lock let go); when it is not recorded (the same bytes became a memory with its copy
// meanwhile, or none is kept) its file is deleted.
[[nodiscard]] Result<StoreOutcome> store_document(
    Library& library, ImportedDocument document, std::optional<SealedAsset> sealed,
    base::RandomSource& random = base::system_random(),
    const base::Clock& clock = base::system_clock());

struct NewMemory {
    std::optional<int64_t> byte_size;
    std::optional<int64_t> created_at;  // absent: now
    std::string content_hash;           // SHA-256 of the original, lower-case hexadecimal
    std::optional<std::string> title;
    std::optional<std::string> source_path;
    std::optional<std::string> application;
    std::optional<std::string> mime_type;
    SourceType source_type = SourceType::Document;
};

// Inserts the memories row and its "memory_created" audit row; gives the new id. Runs inside
// the caller's transaction when there is one.
[[nodiscard]] Result<std::string> create_memory(Library& library, const NewMemory& memory,
                                                base::RandomSource& random = base::system_random(),
                                                const base::Clock& clock = base::system_clock());

[[nodiscard]] Result<std::optional<std::string>> find_memory_by_hash(Library& library,
                                                                     std::string_view content_hash);

[[nodiscard]] Result<void> set_source_bookmark(Library& library, std::string_view memory_id,
                                               std::span<const uint8_t> bookmark);

// True when the memory keeps no encrypted copy of its original.
[[nodiscard]] Result<bool> is_in_place(Library& library, std::string_view memory_id);

// The file's modification time in ms; nothing before 1970.
std::optional<int64_t> modification_ms(int64_t seconds, int64_t nanoseconds);

}  // namespace fennu::core
