/*
 * Tests how a library folder is created, reopened and refused: file modes, the master key, audit
 * rows, damaged files and key derivation. Most tests open through a TestLibrary, which holds the
 * folder and key store that both opens share; those that expect a refusal call open_library
 * directly and look at the error kind. Many open a Library in an inner scope so that it is
 * destroyed, then change the file, folder or key store and open again. Where a refusal must leave
 * things alone, the database file or key store is checked too.
 */
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "fennu/core/library.hpp"
#include "fennu/core/migrations.hpp"
#include "fennu/core/settings.hpp"
#include "test_support.hpp"

namespace fennu::core {

using base::CredentialError;
using base::KeyStore;
using base::kMasterKeyAccount;
using base::MemoryKeyStore;
using base::RandomFailure;
using base::RandomSource;
using base::SecretBuffer;

namespace {

using base::testing::file_prefix;
using base::testing::mode_of;
using base::testing::TempDir;
using testing::TestLibrary;
using K = LibraryError::Kind;

// Returns the event names oldest first. The second column is 1 for a row without a memory, so each
// use of this helper also checks that the library's own events name none.
std::vector<std::string> audit_events(Library& lib) {
    std::vector<std::string> out;
    auto stmt = lib.conn().prepare("SELECT event, memory_id IS NULL FROM audit_events ORDER BY id");
    while (*stmt->step()) {
        EXPECT_EQ(stmt->column_int64(1), 1);
        out.push_back(stmt->column_text(0));
    }
    return out;
}

TEST(OpenLibrary, NewFolderIsCreatedPrivateAndCurrent) {
    TestLibrary t;
    Library lib = t.open();
    // 0700 lets only the owner list or enter the folders, and 0600 lets only the owner read or
    // write the database.
    EXPECT_EQ(mode_of(t.folder), 0700);
    EXPECT_EQ(mode_of(t.folder / "assets"), 0700);
    EXPECT_EQ(mode_of(t.folder / "fennu.db"), 0600);
    EXPECT_TRUE(t.keys.contains(kMasterKeyAccount));
    EXPECT_EQ(*lib.conn().query_int64("PRAGMA user_version"), kSchemaVersion);
    EXPECT_EQ(audit_events(lib), std::vector<std::string>{"library_created"});
    // A new database has no earlier state worth keeping, so creating it must leave no backup
    // behind.
    EXPECT_TRUE(list_backups(t.folder / "fennu.db").empty());

    auto status = count_memories(lib);
    ASSERT_TRUE(status);
    EXPECT_EQ(status->memory_count, 0);
    EXPECT_EQ(status->schema_version, kSchemaVersion);
    EXPECT_FALSE(status->cipher_version.empty());
}

TEST(OpenLibrary, ReopenKeepsTheKeyAndRecordsOpening) {
    TestLibrary t;
    // Declared outside the inner scope so that it outlives the first Library and can be compared
    // with the key of the second.
    SecretBuffer first_key;
    {
        Library lib = t.open();
        first_key = SecretBuffer(lib.master_key());
    }
    Library lib = t.open();
    EXPECT_TRUE(first_key.equals(lib.master_key()));
    EXPECT_EQ(audit_events(lib), (std::vector<std::string>{"library_created", "library_opened"}));
}

// What tells libraries apart, for what belongs to one of them: when each was made. Reopening and
// later audit rows keep it; a library made later has its own.
TEST(OpenLibrary, ItsCreationTimeOutlivesReopeningAndTellsLibrariesApart) {
    TestLibrary first;
    int64_t made = 0;
    {
        Library lib = first.open();
        // Read straight from the table, so that library_created_at is compared with the row itself
        // and not with its own answer.
        made = lib.conn()
                   .query_int64("SELECT at FROM audit_events WHERE event = 'library_created'")
                   .value();
        // Adds a row of another kind, so the lookup has to pick the creation row among several.
        ASSERT_TRUE(insert_audit_event(lib, AuditEvent::PrivacyOn));
        EXPECT_EQ(library_created_at(lib), made);
    }
    Library again = first.open();
    EXPECT_EQ(library_created_at(again), made);

    // Made at least a millisecond later.
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    TestLibrary second;
    Library other = second.open();
    ASSERT_TRUE(library_created_at(other));
    EXPECT_GT(*library_created_at(other), made);
}

TEST(OpenLibrary, DatabaseIsEncryptedAtRest) {
    TestLibrary t;
    { Library lib = t.open(); }
    const auto db = t.folder / "fennu.db";
    // The length 16 is passed because the header ends in a NUL. Without it the string would stop
    // at 15 characters and differ from a 16-byte prefix even for a plain database.
    EXPECT_NE(file_prefix(db, 16), std::string("SQLite format 3\0", 16));

    // Without the key (plain SQLite reading) nothing is readable.
    auto plain = db::Connection::open(db, SQLITE_OPEN_READONLY);
    // Opening succeeds even here, as SQLite does not read the header until the first statement
    // needs it.
    ASSERT_TRUE(plain);
    auto probe = plain->query_int64("SELECT count(*) FROM sqlite_master");
    ASSERT_FALSE(probe);
    // The low byte of an extended SQLite code is its primary code, for example 266 & 0xff = 10
    // (SQLITE_IOERR).
    EXPECT_EQ(probe.error().code & 0xff, SQLITE_NOTADB);

    // Another key is refused as WrongKey, and leaves the file alone.
    SecretBuffer other(32);
    // The buffer has the 32 bytes a key needs, so the refusal comes from its value and not from
    // its length.
    other[0] = 1;
    auto r = open_connection(db, other.span());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), K::WrongKey);
}

TEST(OpenLibrary, EmptiedKeyStoreWithDatabaseIsKeyMissingAndWritesNothing) {
    TestLibrary t;
    { Library lib = t.open(); }
    ASSERT_TRUE(t.keys.remove(kMasterKeyAccount));
    // Covers up to the first 1 MiB (1 << 20 bytes) of the file, compared again after the refused
    // open.
    auto before = file_prefix(t.folder / "fennu.db", 1 << 20);
    auto r = open_library(t.folder, t.keys);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), K::KeyMissing);
    // A new key could not open the existing database and would hide that the right one is gone, so
    // none may be stored.
    EXPECT_FALSE(t.keys.contains(kMasterKeyAccount));
    EXPECT_EQ(file_prefix(t.folder / "fennu.db", 1 << 20), before);
}

TEST(OpenLibrary, StoredKeyOfWrongLengthIsInvalid) {
    // 31 and 33 lie on either side of the required 32. With 0 the entry exists but is empty, which
    // counts as invalid and not as missing.
    for (std::size_t size : {31u, 33u, 0u}) {
        TestLibrary t;
        ASSERT_TRUE(t.keys.put(kMasterKeyAccount, std::vector<uint8_t>(size, 7)));
        auto r = open_library(t.folder, t.keys);
        ASSERT_FALSE(r) << size;
        EXPECT_EQ(r.error().kind(), K::InvalidKey) << size;
        EXPECT_FALSE(std::filesystem::exists(t.folder / "fennu.db"));
    }
}

// A key store whose writes vanish, or that fails outright.
class FlakyStore final : public KeyStore {
  public:
    // While these are unset the calls report success: get finds no entry, and put accepts a key
    // and drops it.
    std::optional<CredentialError> get_error, put_error;
    std::expected<std::optional<SecretBuffer>, CredentialError> get(std::string_view) override {
        if (get_error) return std::unexpected(*get_error);
        return std::optional<SecretBuffer>{};
    }
    std::expected<void, CredentialError> put(std::string_view, std::span<const uint8_t>) override {
        // Counted before the error check, so refused writes count as well.
        ++puts;
        if (put_error) return std::unexpected(*put_error);
        return {};
    }
    std::expected<void, CredentialError> remove(std::string_view) override { return {}; }
    int puts = 0;
};

TEST(OpenLibrary, KeyStoreThatLosesWritesGivesKeyMissing) {
    TempDir dir;
    FlakyStore store;
    auto r = open_library(dir / "lib", store);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), K::KeyMissing);
    // put reported success, so the loss shows only when the key is looked up again. One write
    // means no retry, and no database may be left behind under a key that nobody holds.
    EXPECT_EQ(store.puts, 1);
    EXPECT_FALSE(std::filesystem::exists(dir / "lib" / "fennu.db"));
}

TEST(OpenLibrary, KeyStoreFailuresAreCredentialErrors) {
    TempDir dir;
    FlakyStore store;
    store.get_error = CredentialError::access_denied();
    auto r = open_library(dir / "a", store);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), K::Credential);
    EXPECT_EQ(r.error().message(), "access to secure credential storage was denied");

    // The lookup comes before the write, so its error has to be cleared for the open to get as far
    // as put.
    store.get_error.reset();
    store.put_error = CredentialError::backend("no keyring");
    r = open_library(dir / "b", store);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().debug(), "Credential(Backend(\"no keyring\"))");
}

TEST(OpenLibrary, RandomFailureIsReported) {
    struct Broken : RandomSource {
        std::expected<void, RandomFailure> fill(std::span<uint8_t>) override {
            return std::unexpected(RandomFailure{});
        }
    } broken;
    TempDir dir;
    MemoryKeyStore keys;
    auto r = open_library(dir / "lib", keys, broken);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), K::Random);
    // A key from a failed fill would not be random, so nothing may reach the store.
    EXPECT_FALSE(keys.contains(kMasterKeyAccount));
}

// Overwrites the first 4096 bytes in place. Opening with both in and out keeps the file from being
// truncated, so whatever follows that page survives.
void damage_first_page(const std::filesystem::path& db) {
    std::fstream f(db, std::ios::in | std::ios::out | std::ios::binary);
    std::string junk(4096, 'j');
    f.write(junk.data(), static_cast<std::streamsize>(junk.size()));
}

TEST(OpenLibrary, DamagedDatabaseTellsBackupFromWrongKey) {
    TestLibrary t;
    { Library lib = t.open(); }
    const auto db = t.folder / "fennu.db";
    damage_first_page(db);
    auto r = open_library(t.folder, t.keys);
    ASSERT_FALSE(r);
    // Junk in the first page looks the same as a wrong key, and there is no backup here to try the
    // key on.
    EXPECT_EQ(r.error().kind(), K::WrongKey);

    // The same damage with a backup that the stored key opens: the file is broken, not the key.
    TestLibrary u;
    { Library lib = u.open(); }
    // Copied before the damage, so the stored key still opens the copy.
    std::filesystem::copy_file(u.folder / "fennu.db", u.folder / "fennu.db.bak-v15");
    damage_first_page(u.folder / "fennu.db");
    r = open_library(u.folder, u.keys);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), K::LibraryDamaged);
    EXPECT_TRUE(std::filesystem::exists(u.folder / "fennu.db.bak-v15"));
}

TEST(OpenLibrary, EmptiedDatabaseIsDamagedWhereALibraryWasKept) {
    namespace fs = std::filesystem;
    struct Case {
        const char* name;
        bool asset, backup;
    };
    for (const Case& c : {Case{"assets", true, false}, Case{"backup", false, true},
                          Case{"assets and backup", true, true}}) {
        TestLibrary t;
        { Library lib = t.open(); }
        const auto db = t.folder / "fennu.db";
        const auto backup = t.folder / "fennu.db.bak-v15";
        if (c.asset) std::ofstream(t.folder / "assets" / "a.rca") << "RCA1";
        if (c.backup) {
            fs::copy_file(db, backup);
            // Old enough that an open which went on would prune it.
            fs::last_write_time(backup, fs::file_time_type::clock::now() - std::chrono::days(40));
        }
        // The first open made the assets folder. Removing it leaves the backup as the only sign of
        // an earlier library.
        if (!c.asset) fs::remove_all(t.folder / "assets");
        // SQLite takes a zero-byte file for a new database, so an open without this check would
        // build an empty library over the lost one.
        fs::resize_file(db, 0);

        auto r = open_library(t.folder, t.keys);
        ASSERT_FALSE(r) << c.name;
        EXPECT_EQ(r.error().kind(), K::LibraryDamaged) << c.name;
        // The size still being 0 and the old backup still being there show that the refusal came
        // before any writing or pruning.
        EXPECT_EQ(fs::file_size(db), 0u) << c.name;
        EXPECT_EQ(fs::exists(backup), c.backup) << c.name;
    }

    // An empty file with nothing else of a library is one whose creation was cut short.
    TestLibrary t;
    // A known key is stored beforehand, to show that finishing a cut-short creation uses the
    // stored key and does not make another.
    SecretBuffer key(kKeySize);
    key[0] = 9;
    ASSERT_TRUE(t.keys.put(kMasterKeyAccount, key.span()));
    fs::create_directories(t.folder);
    std::ofstream(t.folder / "fennu.db").flush();
    Library lib = t.open();
    EXPECT_TRUE(key.equals(lib.master_key()));
    EXPECT_EQ(audit_events(lib), std::vector<std::string>{"library_created"});
}

TEST(OpenLibrary, ClearsRemovalRecordsOfEarlierRuns) {
    TestLibrary t;
    {
        Library lib = t.open();
        ASSERT_TRUE(lib.conn().execute_batch("INSERT INTO removed_vectors (id) VALUES (4), (5);"));
    }
    Library lib = t.open();
    EXPECT_EQ(*lib.conn().query_int64("SELECT count(*) FROM removed_vectors"), 0);
}

TEST(OpenLibrary, FolderThatCannotBeCreatedIsIo) {
    TempDir dir;
    // A regular file in the place of a parent folder makes creation fail whatever rights the user
    // has, which a permission bit would not do for root.
    std::ofstream(dir / "file") << "x";
    MemoryKeyStore keys;
    auto r = open_library(dir / "file" / "lib", keys);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), K::Io);
}

TEST(DeriveLibraryKey, PurposesDifferAndAreStable) {
    SecretBuffer master(32);
    for (std::size_t i = 0; i < 32; ++i) master[i] = static_cast<uint8_t>(i);
    // Derived twice because the result may depend on nothing but master key and purpose. A
    // database key that changed between runs would lock a library out of its own file.
    auto db1 = derive_library_key(master.span(), KeyPurpose::DatabaseKey);
    auto db2 = derive_library_key(master.span(), KeyPurpose::DatabaseKey);
    auto asset = derive_library_key(master.span(), KeyPurpose::AssetKey);
    EXPECT_EQ(db1.size(), 32u);
    EXPECT_TRUE(db1.equals(db2.span()));
    EXPECT_FALSE(db1.equals(asset.span()));
    EXPECT_FALSE(db1.equals(master.span()));
}

TEST(OpenLibrary, AssetKeyIsDerivedFromTheMasterKey) {
    TestLibrary t;
    Library lib = t.open();
    auto expected = derive_library_key(lib.master_key(), KeyPurpose::AssetKey);
    EXPECT_TRUE(lib.assets().key_encryption_key.equals(expected.span()));
    EXPECT_EQ(lib.assets().folder, t.folder / "assets");
}

}  // namespace
}  // namespace fennu::core
