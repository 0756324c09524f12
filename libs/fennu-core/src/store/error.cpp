/*
 * Builds the library's error values and turns them into text. A LibraryError pairs a kind with a
 * payload that holds the underlying cause or the schema versions, and the typed accessors return
 * that payload, or null when it holds something else. message() gives the sentence for a reader
 * and debug() the kind's name with its details; both choose by kind and then read the payload
 * without a null check, so kind and payload must agree.
 */
#include "fennu/core/error.hpp"

#include "fennu/base/strcat.hpp"

namespace fennu::core {

using base::cat;
using base::CredentialError;
using base::IoError;
using base::quoted;

std::string EmbeddingError::message() const {
    switch (kind) {
        case Kind::Unavailable:
            return "the embedding runtime is not available: " + detail;
        case Kind::Rejected:
            return "the embedding runtime rejected the input: " + detail;
        case Kind::InvalidOutput:
            return "the embedding runtime returned an invalid vector: " + detail;
    }
    // Reached only by a value outside the enum. Without a default case, compilers can warn when a
    // new kind has no text here.
    return {};
}

std::string EmbeddingError::debug() const {
    // The last name is the fallback, so a new kind needs its own branch or it will print as
    // InvalidOutput.
    const char* name = kind == Kind::Unavailable ? "Unavailable"
                       : kind == Kind::Rejected  ? "Rejected"
                                                 : "InvalidOutput";
    return std::string(name) + "(" + quoted(detail) + ")";
}

// For kinds that carry no payload. Database, Io, Credential and Embedding errors come from the
// constructors below, and SchemaTooNew from schema_too_new(), because their texts are read from
// the payload.
LibraryError::LibraryError(Kind kind) : kind_(kind) {}
LibraryError::LibraryError(DbError e) : kind_(Kind::Database), payload_(std::move(e)) {}
LibraryError::LibraryError(IoError e) : kind_(Kind::Io), payload_(std::move(e)) {}
LibraryError::LibraryError(CredentialError e) : kind_(Kind::Credential), payload_(std::move(e)) {}
LibraryError::LibraryError(EmbeddingError e) : kind_(Kind::Embedding), payload_(std::move(e)) {}

// The argument order matters, as both are plain integers: the version in the database first, then
// the newest one supported.
LibraryError LibraryError::schema_too_new(int64_t found, int64_t supported) {
    LibraryError e(Kind::SchemaTooNew);
    e.payload_ = SchemaVersions{found, supported};
    return e;
}

// The pointer leads into this error and lasts no longer than it does. Null lets callers test for a
// database failure without looking at the kind, as disk_full does. The code may be an extended
// one, so compare its low byte for the general class: 778 & 0xff is 10, SQLITE_IOERR.
const DbError* LibraryError::database_cause() const {
    return std::get_if<DbError>(&payload_);
}
const IoError* LibraryError::io_cause() const {
    return std::get_if<IoError>(&payload_);
}
const CredentialError* LibraryError::credential() const {
    return std::get_if<CredentialError>(&payload_);
}
const EmbeddingError* LibraryError::embedding() const {
    return std::get_if<EmbeddingError>(&payload_);
}
const LibraryError::SchemaVersions* LibraryError::schema_versions() const {
    return std::get_if<SchemaVersions>(&payload_);
}

// The names are those of the enumerators, and debug() starts its text with them. A new kind needs
// a case here, or it shows as Unknown.
const char* kind_name(LibraryError::Kind kind) {
    using K = LibraryError::Kind;
    switch (kind) {
        case K::KeyMissing:
            return "KeyMissing";
        case K::WrongKey:
            return "WrongKey";
        case K::Credential:
            return "Credential";
        case K::Database:
            return "Database";
        case K::LibraryDamaged:
            return "LibraryDamaged";
        case K::SchemaTooNew:
            return "SchemaTooNew";
        case K::Io:
            return "Io";
        case K::Random:
            return "Random";
        case K::EncryptionUnavailable:
            return "EncryptionUnavailable";
        case K::Embedding:
            return "Embedding";
        case K::InvalidKey:
            return "InvalidKey";
        case K::AssetCorrupt:
            return "AssetCorrupt";
        case K::AssetTooLarge:
            return "AssetTooLarge";
        case K::TooManyPixels:
            return "TooManyPixels";
        case K::RecoveryMissing:
            return "RecoveryMissing";
        case K::RecoveryTypo:
            return "RecoveryTypo";
        case K::RecoveryWrong:
            return "RecoveryWrong";
        case K::RecoveryCorrupt:
            return "RecoveryCorrupt";
        case K::PassphraseWeak:
            return "PassphraseWeak";
    }
    return "Unknown";
}

// Credential and embedding errors speak for themselves, while database and I/O causes get a prefix
// that says where they came from. The other texts are fixed, except that of SchemaTooNew.
std::string LibraryError::message() const {
    using K = Kind;
    switch (kind_) {
        case K::KeyMissing:
            return "the encryption key for the existing Fennu library was not found";
        case K::WrongKey:
            return "the Fennu library could not be decrypted with the stored key";
        case K::Credential:
            return credential()->message();
        case K::Database:
            return "database error: " + database_cause()->message;
        case K::LibraryDamaged:
            return "the Fennu library file is damaged";
        case K::SchemaTooNew: {
            const auto* v = schema_versions();
            // Found 7 with 5 supported reads: database schema version 7 is newer than this app
            // supports (5).
            return cat("database schema version ", v->found, " is newer than this app supports (",
                       v->supported, ")");
        }
        case K::Io:
            return "I/O error: " + io_cause()->message;
        case K::Random:
            return "random number generator failure";
        case K::EncryptionUnavailable:
            return "database encryption is unavailable in this build";
        case K::Embedding:
            return embedding()->message();
        case K::InvalidKey:
            return "invalid key material";
        case K::AssetCorrupt:
            return "a stored file is damaged or was modified";
        case K::AssetTooLarge:
            return "file is too large to store";
        case K::TooManyPixels:
            return "picture has too many pixels to read";
        case K::RecoveryMissing:
            return "this library has no recovery key";
        case K::RecoveryTypo:
            return "the recovery key has a typo";
        case K::RecoveryWrong:
            return "the recovery key or passphrase doesn't unlock this library";
        case K::RecoveryCorrupt:
            return "the recovery file is damaged";
        case K::PassphraseWeak:
            return "the passphrase is too weak";
    }
    return {};
}

// Adds the details of kinds that have a payload, so a log shows the SQLite code that message()
// leaves out.
std::string LibraryError::debug() const {
    std::string name = kind_name(kind_);
    switch (kind_) {
        case Kind::Credential:
            return name + "(" + credential()->debug() + ")";
        case Kind::Embedding:
            return name + "(" + embedding()->debug() + ")";
        case Kind::Database: {
            const auto* d = database_cause();
            return cat(name, "(DbError { code: ", d->code, ", message: ", quoted(d->message),
                       " })");
        }
        case Kind::Io: {
            const auto* io = io_cause();
            return cat(name, "(", io->debug(), ")");
        }
        case Kind::SchemaTooNew: {
            const auto* v = schema_versions();
            // Found 7 with 5 supported gives SchemaTooNew { found: 7, supported: 5 }.
            return cat(name, " { found: ", v->found, ", supported: ", v->supported, " }");
        }
        // Kinds without a payload print their name alone. A new kind with one lands here too,
        // without a compiler warning, until it gets a case.
        default:
            return name;
    }
}

// Only the text survives: the kind and payload are not passed on, and an Io error also comes out
// as invalid data, with its message prefixed.
IoError LibraryError::to_io_error() const {
    return IoError::invalid_data(message());
}

}  // namespace fennu::core
