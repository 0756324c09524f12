#pragma once
// The one error value of the library layer, and the small errors that travel inside it.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <variant>

#include "fennu/base/error.hpp"
#include "fennu/base/key_store.hpp"

namespace fennu::core {

// An error of the database access layer: SQLite's extended result code and its text.
struct DbError {
    int code = 0;
    std::string message;

    bool operator==(const DbError&) const = default;
};

struct EmbeddingError {
    enum class Kind { Unavailable, Rejected, InvalidOutput };
    Kind kind = Kind::Unavailable;
    std::string detail;

    std::string message() const;
    std::string debug() const;
    bool operator==(const EmbeddingError&) const = default;
};

class LibraryError {
  public:
    // Declared order is part of the contract: the status command tells variants apart.
    enum class Kind {
        KeyMissing,
        WrongKey,
        Credential,
        Database,
        LibraryDamaged,
        SchemaTooNew,
        Io,
        Random,
        EncryptionUnavailable,
        Embedding,
        InvalidKey,
        AssetCorrupt,
        AssetTooLarge,
        TooManyPixels,
        RecoveryMissing,
        RecoveryTypo,
        RecoveryWrong,
        RecoveryCorrupt,
        PassphraseWeak,
    };

    struct SchemaVersions {
        int64_t found = 0;
        int64_t supported = 0;
        bool operator==(const SchemaVersions&) const = default;
    };

    // Payload-free variants.
    LibraryError(Kind kind);        // NOLINT(google-explicit-constructor): errors convert freely
    LibraryError(DbError e);        // NOLINT
    LibraryError(base::IoError e);  // NOLINT
    LibraryError(base::CredentialError e);  // NOLINT
    LibraryError(EmbeddingError e);         // NOLINT
    static LibraryError schema_too_new(int64_t found, int64_t supported);

    Kind kind() const { return kind_; }
    // Fixed lower-case text shown in the log and on the page.
    std::string message() const;
    // Variant name with payload, for logs: "Credential(AccessDenied)".
    std::string debug() const;

    // The wrapped cause: only Database and Io expose one.
    const DbError* database_cause() const;
    const base::IoError* io_cause() const;
    const base::CredentialError* credential() const;
    const EmbeddingError* embedding() const;
    const SchemaVersions* schema_versions() const;

    // For byte-stream readers that carry only I/O errors.
    base::IoError to_io_error() const;

    bool operator==(const LibraryError&) const = default;

  private:
    Kind kind_;
    std::variant<std::monostate, DbError, base::IoError, base::CredentialError, EmbeddingError,
                 SchemaVersions>
        payload_;
};

const char* kind_name(LibraryError::Kind kind);

template <typename T>
using Result = std::expected<T, LibraryError>;

inline std::unexpected<LibraryError> fail(LibraryError e) {
    return std::unexpected(std::move(e));
}

}  // namespace fennu::core
