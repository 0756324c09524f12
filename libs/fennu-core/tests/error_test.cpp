/*
 * Pins the texts that LibraryError produces and the ways it converts. The one type holds either a
 * plain kind or a wrapped credential, embedding, database or I/O error; message() gives a
 * sentence, debug() a structural form, and the cause accessors hand back the wrapped error.
 * Strings are compared exactly, so a change of wording in the library has to be made here too.
 */
#include <gtest/gtest.h>

#include "fennu/core/error.hpp"

namespace fennu::core {

using base::CredentialError;
using base::IoError;
using base::IoKind;

namespace {

using K = LibraryError::Kind;

TEST(LibraryError, FixedMessages) {
    struct Case {
        LibraryError error;
        const char* message;
    };
    // The entries rely on implicit conversion to LibraryError. A plain kind has a fixed sentence,
    // while a wrapped error may add its own detail after a prefix, as "no such table: x" follows
    // "database error: ". schema_too_new takes the version found first and the supported one
    // second.
    const Case cases[] = {
        {K::KeyMissing, "the encryption key for the existing Fennu library was not found"},
        {K::WrongKey, "the Fennu library could not be decrypted with the stored key"},
        {K::LibraryDamaged, "the Fennu library file is damaged"},
        {LibraryError::schema_too_new(17, 16),
         "database schema version 17 is newer than this app supports (16)"},
        {K::Random, "random number generator failure"},
        {K::EncryptionUnavailable, "database encryption is unavailable in this build"},
        {K::InvalidKey, "invalid key material"},
        {K::AssetCorrupt, "a stored file is damaged or was modified"},
        {K::AssetTooLarge, "file is too large to store"},
        {K::TooManyPixels, "picture has too many pixels to read"},
        {K::RecoveryMissing, "this library has no recovery key"},
        {K::RecoveryTypo, "the recovery key has a typo"},
        {K::RecoveryWrong, "the recovery key or passphrase doesn't unlock this library"},
        {K::RecoveryCorrupt, "the recovery file is damaged"},
        {K::PassphraseWeak, "the passphrase is too weak"},
        {CredentialError::backend("OSStatus -25291"),
         "secure credential storage error: OSStatus -25291"},
        {CredentialError::access_denied(), "access to secure credential storage was denied"},
        {CredentialError::unsupported(),
         "secure credential storage is not supported on this platform"},
        {EmbeddingError{EmbeddingError::Kind::Rejected, "image could not be converted"},
         "the embedding runtime rejected the input: image could not be converted"},
        {EmbeddingError{EmbeddingError::Kind::Unavailable, "down"},
         "the embedding runtime is not available: down"},
        {EmbeddingError{EmbeddingError::Kind::InvalidOutput, "nan"},
         "the embedding runtime returned an invalid vector: nan"},
        {DbError{1, "no such table: x"}, "database error: no such table: x"},
        {IoError::other("disk full"), "I/O error: disk full"},
    };
    for (const auto& c : cases) EXPECT_EQ(c.error.message(), c.message) << c.error.debug();
}

TEST(LibraryError, DiagnosticFormsAndCauses) {
    EXPECT_EQ(LibraryError(CredentialError::access_denied()).debug(), "Credential(AccessDenied)");
    // The debug form nests the wrapped error's kind and quotes its text, where message() puts both
    // into a sentence.
    EXPECT_EQ(LibraryError(EmbeddingError{EmbeddingError::Kind::Rejected, "x"}).debug(),
              "Embedding(Rejected(\"x\"))");
    EXPECT_EQ(LibraryError::schema_too_new(17, 16).debug(),
              "SchemaTooNew { found: 17, supported: 16 }");
    EXPECT_EQ(LibraryError(K::WrongKey).debug(), "WrongKey");

    LibraryError db(DbError{26, "file is not a database"});
    ASSERT_NE(db.database_cause(), nullptr);
    EXPECT_EQ(db.database_cause()->code, 26);
    EXPECT_NE(LibraryError(IoError::other("x")).io_cause(), nullptr);
    // An accessor gives null when the error wraps some other type, so callers have to test the
    // pointer before they use it. A credential error has neither an I/O nor a database cause.
    EXPECT_EQ(LibraryError(CredentialError::access_denied()).io_cause(), nullptr);
    EXPECT_EQ(LibraryError(CredentialError::access_denied()).database_cause(), nullptr);
}

TEST(LibraryError, BecomesInvalidDataForByteStreams) {
    // The message crosses over word for word, but the kind becomes the general InvalidData, so
    // after the conversion only the text tells that a stored asset was damaged.
    IoError io = LibraryError(K::AssetCorrupt).to_io_error();
    EXPECT_EQ(io.kind, IoKind::InvalidData);
    EXPECT_EQ(io.message, "a stored file is damaged or was modified");
}

}  // namespace
}  // namespace fennu::core
