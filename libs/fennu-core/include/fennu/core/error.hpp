#pragma once
// The one error value of the library layer, and the small errors that travel inside it.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <variant>

namespace fennu::core {

// An error of the database access layer: SQLite's extended result code and its text.
struct DbError {
    int code = 0;
    std::string message;

    bool operator==(const DbError&) const = default;
};

enum class IoKind { Os, InvalidData, Other };

// An error of the file system or of a byte stream.
struct IoError {
    IoKind kind = IoKind::Other;
    int os_error = 0;  // errno when kind is Os
    std::string message;

    static IoError from_errno(int err);
    // Adds what was being done to the OS text ("create folder: Permission denied").
    static IoError from_errno(int err, std::string_view context);
    static IoError other(std::string message);
    static IoError invalid_data(std::string message);

    bool operator==(const IoError&) const = default;
};

struct CredentialError {
    enum class Kind { Unsupported, AccessDenied, Backend };
    Kind kind = Kind::Backend;
    std::string detail;  // Backend only

    static CredentialError unsupported() { return {Kind::Unsupported, {}}; }
    static CredentialError access_denied() { return {Kind::AccessDenied, {}}; }
    static CredentialError backend(std::string text) { return {Kind::Backend, std::move(text)}; }

    std::string message() const;
    std::string debug() const;
    bool operator==(const CredentialError&) const = default;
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
    LibraryError(Kind kind);          // NOLINT(google-explicit-constructor): errors convert freely
    LibraryError(DbError e);          // NOLINT
    LibraryError(IoError e);          // NOLINT
    LibraryError(CredentialError e);  // NOLINT
    LibraryError(EmbeddingError e);   // NOLINT
    static LibraryError schema_too_new(int64_t found, int64_t supported);

    Kind kind() const { return kind_; }
    // Fixed lower-case text shown in the log and on the page.
    std::string message() const;
    // Variant name with payload, for logs: "Credential(AccessDenied)".
    std::string debug() const;

    // The wrapped cause: only Database and Io expose one.
    const DbError* database_cause() const;
    const IoError* io_cause() const;
    const CredentialError* credential() const;
    const EmbeddingError* embedding() const;
    const SchemaVersions* schema_versions() const;

    // For byte-stream readers that carry only I/O errors.
    IoError to_io_error() const;

    bool operator==(const LibraryError&) const = default;

  private:
    Kind kind_;
    std::variant<std::monostate, DbError, IoError, CredentialError, EmbeddingError, SchemaVersions>
        payload_;
};

const char* kind_name(LibraryError::Kind kind);

template <typename T>
using Result = std::expected<T, LibraryError>;

inline std::unexpected<LibraryError> fail(LibraryError e) {
    return std::unexpected(std::move(e));
}

}  // namespace fennu::core
