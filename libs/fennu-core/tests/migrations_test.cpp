#include <fcntl.h>
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <fstream>
#include <optional>

#include "fennu/base/log.hpp"
#include "fennu/base/strcat.hpp"
#include "fennu/core/library.hpp"
#include "fennu/core/migrations.hpp"
#include "test_support.hpp"

namespace fennu::core {

using base::cat;
using base::FixedClock;
using base::SecretBuffer;
namespace log = base::log;

namespace {

using base::testing::file_prefix;
using base::testing::mode_of;
using base::testing::TempDir;
namespace fs = std::filesystem;

// A library folder of its own for each test, with a fixed key. The members initialise in the order
// written, so dir must stay above folder and folder above path. The test creates the file by
// calling build_at or connect; the constructor makes only the folder.
struct RawDb {
    TempDir dir;
    fs::path folder = dir / "lib dir's";  // a quote in the path must survive the backup
    fs::path path = folder / "fennu.db";
    SecretBuffer key = SecretBuffer(32);

    RawDb() {
        // SQLite can create a database file but not the folder around it, so this comes before the
        // first connect.
        fs::create_directories(folder);
        // The bytes run from 0xa0 to 0xbf. They are the same in each RawDb, so a copy or a backup
        // opens with the same key as its source.
        for (std::size_t i = 0; i < 32; ++i) key[i] = static_cast<uint8_t>(0xa0 + i);
    }

    db::Connection connect(int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE) const {
        return connect(path, flags);
    }
    // This overload leaves out SQLITE_OPEN_CREATE by default, so asking for a backup that does not
    // exist fails instead of making an empty database that would then report version 0.
    db::Connection connect(const fs::path& p, int flags = SQLITE_OPEN_READWRITE) const {
        auto c = db::Connection::open(p, flags);
        EXPECT_TRUE(c);
        // The key has to be in place before the first statement that reads the file. Foreign keys
        // are a setting of the connection and not of the file, so they are switched on for each
        // new one.
        EXPECT_TRUE(c->apply_raw_key(key.span()));
        EXPECT_TRUE(c->execute_batch("PRAGMA foreign_keys = ON;"));
        return std::move(*c);
    }

    // A database built by running only the first `version` scripts.
    void build_at(int64_t version) const {
        // The connection closes when this returns, so the test that follows migrates a file opened
        // afresh, as an app start would. The method returns void because the ASSERT macros need
        // that.
        auto c = connect();
        ASSERT_TRUE(detail::migrate_schema_to(c, path, key.span(), version));
    }

    // Opens the file read-only, so looking at a backup cannot change it.
    int64_t version_of(const fs::path& p) const {
        auto c = connect(p, SQLITE_OPEN_READONLY);
        return *c.query_int64("PRAGMA user_version");
    }
};

// Splits milliseconds into whole seconds and the rest in nanoseconds: 1'797'407'999'999 becomes
// 1'797'407'999 s and 999'000'000 ns. It expects a time at or after 1970, since the remainder of a
// negative number would be negative and utimensat would reject it.
void set_mtime(const fs::path& p, int64_t ms) {
    struct timespec times[2];
    times[0].tv_sec = times[1].tv_sec = ms / 1000;
    times[0].tv_nsec = times[1].tv_nsec = (ms % 1000) * 1'000'000;
    ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, 0), 0);
}

TEST(Migrations, NewDatabaseRunsEveryScriptWithoutBackup) {
    RawDb db;
    auto sink = std::make_shared<log::MemorySink>();
    // Held in an optional so that reset() can end the capture right after the migration, before
    // the checks run their own queries.
    std::optional<log::SinkScope> captured(std::in_place, sink);
    auto c = db.connect();
    ASSERT_TRUE(migrate_schema(c, db.path, db.key.span()));
    captured.reset();
    EXPECT_EQ(*c.query_int64("PRAGMA user_version"), kSchemaVersion);
    // A database that starts at version 0 holds nothing worth keeping, so no backup is expected.
    EXPECT_TRUE(list_backups(db.path).empty());
    int applied = 0;
    for (const auto& line : sink->lines()) {
        if (line.message != "applied schema migration") continue;
        // The count doubles as the expected version: the first matching line must say 1, the
        // second 2 and so on. A script that was skipped, repeated or run out of order would break
        // the match.
        ++applied;
        EXPECT_EQ(line.target, "fennu_core::db");
        EXPECT_EQ(line.fields.at(0).name, "version");
        EXPECT_EQ(line.fields.at(0).value, std::to_string(applied));
    }
    EXPECT_EQ(applied, kSchemaVersion);
}

TEST(Migrations, EveryOlderVersionMigratesAndLeavesAnOpenableBackup) {
    // Starts at 1 because version 0 is the new database tested above, and stops below
    // kSchemaVersion because a current database has nothing to migrate.
    for (int64_t n = 1; n < kSchemaVersion; ++n) {
        RawDb db;
        db.build_at(n);
        auto c = db.connect();
        ASSERT_TRUE(migrate_schema(c, db.path, db.key.span())) << n;
        EXPECT_EQ(*c.query_int64("PRAGMA user_version"), kSchemaVersion);
        EXPECT_EQ(*c.query_text("PRAGMA integrity_check"), "ok");
        // With rank 1 the FTS5 check also compares the index with the chunks table it is built
        // from. An index that is sound in itself but out of step with the passages would fail
        // here.
        EXPECT_TRUE(c.execute_batch(
            "INSERT INTO chunks_fts (chunks_fts, rank) VALUES ('integrity-check', 1);"));

        // The number is the version before the update, so a backup made while going from 4 to the
        // newest is named bak-v4 and opens as version 4.
        const fs::path backup = db.folder / ("fennu.db.bak-v" + std::to_string(n));
        ASSERT_EQ(list_backups(db.path), std::vector<fs::path>{backup}) << n;
        EXPECT_EQ(mode_of(backup), 0600);
        EXPECT_EQ(db.version_of(backup), n);
        // An unencrypted SQLite file begins with these 15 characters. Their absence shows that the
        // export was written with the key applied.
        EXPECT_NE(file_prefix(backup, 15), "SQLite format 3");
    }
}

TEST(Migrations, ResultMatchesAFreshDatabase) {
    // Lists the type and name of each table, index and trigger in a fixed order, leaving out
    // SQLite's own objects. Two schemas are equal here when they hold the same objects; column
    // definitions are not part of the comparison.
    auto schema_of = [](db::Connection& c) {
        std::string all;
        auto s = c.prepare(
            "SELECT type, name, tbl_name FROM sqlite_schema WHERE name NOT LIKE 'sqlite_%' "
            "ORDER BY type, name");
        while (*s->step()) all += s->column_text(0) + " " + s->column_text(1) + "\n";
        return all;
    };
    RawDb fresh, old;
    // One database gets all the scripts in a single run, the other stops at version 4 and is taken
    // the rest of the way by migrate_schema. Both paths have to end with the same objects.
    fresh.build_at(kSchemaVersion);
    old.build_at(4);
    auto a = fresh.connect();
    auto b = old.connect();
    ASSERT_TRUE(migrate_schema(b, old.path, old.key.span()));
    EXPECT_EQ(schema_of(a), schema_of(b));
}

TEST(Migrations, KeepsTheTwoNewestBackups) {
    RawDb db;
    db.build_at(14);
    // These are copies of the version-14 file under older names, so the number in the name decides
    // which ones stay. With the new bak-v14 there are four backups, and 7 and 9 have to go.
    for (int v : {7, 9, 12}) {
        fs::copy_file(db.path, db.folder / ("fennu.db.bak-v" + std::to_string(v)));
    }
    auto c = db.connect();
    ASSERT_TRUE(migrate_schema(c, db.path, db.key.span()));
    EXPECT_EQ(list_backups(db.path), (std::vector<fs::path>{db.folder / "fennu.db.bak-v14",
                                                            db.folder / "fennu.db.bak-v12"}));
}

TEST(Migrations, ListsOnlyNumberedBackupsHighestFirst) {
    TempDir dir;
    for (const char* name :
         {"fennu.db.bak-v3", "fennu.db.bak-v+11", "fennu.db.bak-v-2", "fennu.db.bak-vx",
          "fennu.db.bak-v", "fennu.db.bak-v9 ", "fennu.db.bak-v1a", "other.db.bak-v5",
          "fennu.db.bak-v99999999999999999999"}) {
        std::ofstream(dir / name) << "x";
    }
    // A sign is accepted, so the order is 11, 3, -2. Left out are names with no number, with text
    // or a space after it, with a number too large for 64 bits, or belonging to another database.
    EXPECT_EQ(list_backups(dir / "fennu.db"),
              (std::vector<fs::path>{dir / "fennu.db.bak-v+11", dir / "fennu.db.bak-v3",
                                     dir / "fennu.db.bak-v-2"}));
    // A folder that does not exist gives an empty list and not an error.
    EXPECT_TRUE(list_backups(dir / "missing" / "fennu.db").empty());
}

TEST(Migrations, PrunesBackupsOlderThanThirtyDays) {
    TempDir dir;
    // A fixed time lets the cases sit exactly on the limit. Thirty days are 2'592'000'000 ms: a
    // file of just that age stays, and one a single millisecond older goes.
    const int64_t now = 1'800'000'000'000;
    const int64_t day = 86'400'000;
    struct Case {
        const char* name;
        int64_t age_ms;
        bool kept;
    };
    const Case cases[] = {
        {"fennu.db.bak-v1", 30 * day + 1, false},
        {"fennu.db.bak-v2", 30 * day, true},
        {"fennu.db.bak-v3", 2 * day, true},
        {"fennu.db.bak-v4", -day, true},        // written "in the future": age unknown
        {"fennu.db.bak-vold", 90 * day, true},  // not a backup at all
    };
    for (const auto& c : cases) {
        std::ofstream(dir / c.name) << "x";
        set_mtime(dir / c.name, now - c.age_ms);
    }
    // Three numbered backups survive this call, so it goes by age alone. The limit of two newest
    // belongs to the migration and is not applied here.
    prune_backups(dir / "fennu.db", FixedClock(now));
    for (const auto& c : cases) EXPECT_EQ(fs::exists(dir / c.name), c.kept) << c.name;
}

TEST(Migrations, NewerSchemaIsRefusedAndLeftUntouched) {
    testing::TestLibrary t;
    {
        Library lib = t.open();
        // One above the newest version the app knows. This number and both numbers in the message
        // below have to move when kSchemaVersion is raised, or the test no longer describes a
        // newer library.
        ASSERT_TRUE(lib.conn().execute_batch("PRAGMA user_version = 18;"));
    }
    const auto db = t.folder / "fennu.db";
    // Reads up to the first 4 MiB, after the block above has let go of the library. The same bytes
    // are compared once the opening has been refused.
    const auto before = file_prefix(db, 1 << 22);
    auto r = open_library(t.folder, t.keys);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), LibraryError::Kind::SchemaTooNew);
    EXPECT_EQ(r.error().message(),
              "database schema version 18 is newer than this app supports (17)");
    EXPECT_EQ(file_prefix(db, 1 << 22), before);
    EXPECT_TRUE(list_backups(db).empty());
}

TEST(Migrations, NegativeVersionIsDamagedAndLeftUntouched) {
    // The user version is a signed 32-bit field in the database header, so these are the two ends
    // of its negative range. Neither may be taken for an old version that still needs scripts.
    for (int64_t version : {int64_t{-1}, int64_t{INT32_MIN}}) {
        testing::TestLibrary t;
        {
            Library lib = t.open();
            ASSERT_TRUE(lib.conn().execute_batch(cat("PRAGMA user_version = ", version, ";")));
        }
        const auto db = t.folder / "fennu.db";
        const auto before = file_prefix(db, 1 << 22);
        auto r = open_library(t.folder, t.keys);
        ASSERT_FALSE(r) << version;
        // The kind differs from the one for a newer schema: a version below zero is not something
        // an app update could solve.
        EXPECT_EQ(r.error().kind(), LibraryError::Kind::LibraryDamaged) << version;
        EXPECT_EQ(file_prefix(db, 1 << 22), before) << version;
        EXPECT_TRUE(list_backups(db).empty()) << version;
    }
}

TEST(Migrations, FailedScriptRollsBackToLastCommittedVersion) {
    RawDb db;
    db.build_at(5);
    {
        auto c = db.connect();
        // Script 6 creates this table; a stray copy makes it fail.
        ASSERT_TRUE(c.execute_batch("CREATE TABLE watched_folders (x);"));
    }
    auto c = db.connect();
    auto r = migrate_schema(c, db.path, db.key.span());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), LibraryError::Kind::Database);
    // A transaction left open would keep its lock on the file and hide the half-done script from
    // the next step. Version 5 is the last one whose script was committed.
    EXPECT_FALSE(c.in_transaction());
    EXPECT_EQ(*c.query_int64("PRAGMA user_version"), 5);
}

TEST(Migrations, WidenedChecksAcceptNewValues) {
    RawDb db;
    db.build_at(4);
    auto c = db.connect();
    // This row exists before the update, so the scripts that rebuild the table with wider checks
    // have data to carry over.
    ASSERT_TRUE(c.execute_batch(
        "INSERT INTO memories (id, source_type, content_hash, created_at, captured_at, updated_at) "
        "VALUES ('m1', 'audio', 'h', 1, 1, 1);"));
    ASSERT_TRUE(migrate_schema(c, db.path, db.key.span()));
    EXPECT_TRUE(c.execute_batch(
        "INSERT INTO memories (id, source_type, content_hash, created_at, captured_at, updated_at) "
        "VALUES ('m2', 'video', 'h', 1, 1, 1);"
        "INSERT INTO chunks (memory_id, kind, ordinal, text) VALUES ('m2', 'sound', 0, 'dog');"
        "INSERT INTO chunks (memory_id, kind, ordinal, text) VALUES ('m2', 'meta', 0, 'x');"
        "INSERT INTO embeddings (memory_id, part, model, dim, vector, start_ms) "
        "VALUES ('m2', 'frame', 'm', 1, x'00000000', 5);"));
    // The check has been widened and not dropped: a type outside the list still fails.
    EXPECT_FALSE(c.execute_batch(
        "INSERT INTO memories (id, source_type, content_hash, created_at, captured_at, updated_at) "
        "VALUES ('m3', 'movie', 'h', 1, 1, 1);"));
    EXPECT_EQ(*c.query_text("PRAGMA integrity_check"), "ok");
}

TEST(Migrations, BackupFailureDoesNotBlockTheUpdate) {
    RawDb db;
    // The version-9 database makes bak-v9 the name the export will want. The inner folder keeps
    // that path from being empty, so a plain delete cannot clear it out of the way.
    db.build_at(9);
    // A folder where the backup file should go makes the export fail.
    fs::create_directories(db.folder / "fennu.db.bak-v9" / "blocker");
    auto sink = std::make_shared<log::MemorySink>();
    std::optional<log::SinkScope> captured(std::in_place, sink);
    auto c = db.connect();
    auto r = migrate_schema(c, db.path, db.key.span());
    captured.reset();
    ASSERT_TRUE(r);
    EXPECT_EQ(*c.query_int64("PRAGMA user_version"), kSchemaVersion);
    // The failed backup shows up only as a log line. The migration itself returns success and
    // reaches the newest version.
    EXPECT_TRUE(sink->contains("could not back up the library before updating it"));
}

// Passages of a version-16 library, written through the triggers as the indexer writes them.
constexpr std::string_view kPassages[] = {
    "Apple pie recipe from grandma",
    "Applesauce and apples for the school trip",
    "The application form is due on Friday",
    "Apricot jam; apricots are on sale",
    "Caf\u00e9 receipts: cafe, CAFE and Caf\u00e9s",
    "Quarterly report draft, reported twice",
    "a b ab abc abcd abcde",
    "Nothing to see here",
};

// What each kind of word search finds: every match text of the search's shapes, rows by score and
// by newest first, and the index's own list of whole words (which the search reads to tell
// whether a prefix begins a longer word).
std::string word_results(db::Connection& c) {
    std::string out;
    // The prefixes are one to nine characters long, so some have exactly 2, 3 or 4 characters and
    // others are shorter or longer. The migrated index must answer both sorts the same way. "zz"
    // stands for a search that finds nothing.
    for (const char* match :
         {"\"apple\"", "\"a\"*", "\"ap\"*", "\"app\"*", "\"appl\"*", "\"apples\"*", "\"apricot\"*",
          "\"cafe\"*", "\"caf\"*", "\"quarterly\" \"rep\"*", "\"quarterly report\"",
          "\"ab\"* OR \"jam\"*", "\"zz\"*"}) {
        out += cat(match, ":");
        // The score goes into the result as text, so even a small change in ranking makes the
        // strings differ. Equal scores are ordered by rowid, which keeps the output the same from
        // run to run.
        auto s = c.prepare(
            "SELECT rowid, bm25(chunks_fts) FROM chunks_fts WHERE chunks_fts MATCH ?1 "
            "ORDER BY rank, rowid");
        s->bind(1, std::string(match));
        while (*s->step()) out += cat(" ", s->column_int64(0), "/", s->column_text(1));
        auto newest = c.prepare(
            "SELECT rowid FROM chunks_fts WHERE chunks_fts MATCH ?1 ORDER BY rowid DESC LIMIT 3");
        newest->bind(1, std::string(match));
        out += " |";
        while (*newest->step()) out += cat(" ", newest->column_int64(0));
        out += "\n";
    }
    // The instance form gives one row for each occurrence of a word. The table lives in the temp
    // schema, so the library's own schema stays as it was.
    EXPECT_TRUE(c.execute_batch(
        "CREATE VIRTUAL TABLE temp.words USING fts5vocab(main, 'chunks_fts', 'instance');"));
    auto s = c.prepare("SELECT term, doc, offset FROM temp.words ORDER BY term, doc, offset");
    while (*s->step())
        out += cat(s->column_text(0), "@", s->column_int64(1), ".", s->column_int64(2), " ");
    // The loop above has read to the last row, so no read is still in progress on the table.
    // Dropping it lets this function run twice on one connection, as the failed-migration test
    // does.
    EXPECT_TRUE(c.execute_batch("DROP TABLE temp.words;"));
    return out;
}

// Builds a version-16 library holding the passages and returns its word results.
std::string passages_at_16(const RawDb& db) {
    db.build_at(16);
    auto c = db.connect();
    c.execute_batch(
         "INSERT INTO memories (id, source_type, content_hash, created_at, captured_at, "
         "updated_at) "
         "VALUES ('m1', 'document', 'h', 1, 1, 1);")
        .value();
    // Ordinals run from 0 to 7 in a new table, so the passage with ordinal n gets rowid n + 1. The
    // rowids expected further down rely on that.
    int64_t ordinal = 0;
    for (std::string_view text : kPassages) {
        auto s = c.prepare(
            "INSERT INTO chunks (memory_id, kind, ordinal, text) VALUES ('m1', 'body', ?1, ?2)");
        s->bind(1, ordinal++).bind(2, std::string(text));
        s->run().value();
    }
    return word_results(c);
}

TEST(Migrations, WordIndexGainsPrefixesWithTheSameResults) {
    RawDb db;
    const std::string before = passages_at_16(db);
    auto c = db.connect();
    ASSERT_TRUE(migrate_schema(c, db.path, db.key.span()));
    // Scores, order and the list of words must all be unchanged; the update may only alter how the
    // index is stored.
    EXPECT_EQ(word_results(c), before);
    EXPECT_NE(c.query_text("SELECT sql FROM sqlite_schema WHERE name = 'chunks_fts'")
                  ->value_or("")
                  .find("prefix = '2 3 4'"),
              std::string::npos);
    // FTS5 keeps this option in the index's own config table and a newly created index starts
    // without it, so the migration has to set it again. With it on, deleted text is removed from
    // the index at once.
    EXPECT_EQ(*c.query_int64("SELECT v FROM chunks_fts_config WHERE k = 'secure-delete'"), 1);
    EXPECT_TRUE(c.execute_batch(
        "INSERT INTO chunks_fts (chunks_fts, rank) VALUES ('integrity-check', 1);"));

    const fs::path backup = db.folder / "fennu.db.bak-v16";
    ASSERT_EQ(list_backups(db.path), std::vector<fs::path>{backup});
    EXPECT_EQ(db.version_of(backup), 16);
    {
        auto old = db.connect(backup, SQLITE_OPEN_READWRITE);
        EXPECT_EQ(word_results(old), before);
    }

    // The triggers on the passages still keep the new index: an edit, a removal and an addition.
    ASSERT_TRUE(c.execute_batch(
        "UPDATE chunks SET text = 'apparel catalogue' WHERE ordinal = 7;"
        "DELETE FROM chunks WHERE ordinal = 0;"
        "INSERT INTO chunks (memory_id, kind, ordinal, text) VALUES ('m1', 'body', 8, 'ape');"
        "INSERT INTO chunks_fts (chunks_fts, rank) VALUES ('integrity-check', 1);"));
    auto rows = [&](const char* match) {
        std::vector<int64_t> out;
        auto s = c.prepare("SELECT rowid FROM chunks_fts WHERE chunks_fts MATCH ?1 ORDER BY rowid");
        s->bind(1, std::string(match));
        while (*s->step()) out.push_back(s->column_int64(0));
        return out;
    };
    // Rows 2, 3 and 4 are the applesauce, application and apricot passages. Row 1 was deleted, row
    // 8 now reads "apparel catalogue" and row 9 is the new "ape".
    EXPECT_EQ(rows("\"ap\"*"), (std::vector<int64_t>{2, 3, 4, 8, 9}));
    EXPECT_EQ(rows("\"apparel\""), std::vector<int64_t>{8});
    // The edit must also take the old words of row 8 out of the index.
    EXPECT_TRUE(rows("\"nothing\"").empty());
}

// Refuses the new word index only: the backup's export and everything else pass.
int refuse_word_index(void*, int action, const char* name, const char*, const char*, const char*) {
    // SQLite passes the table name here for a virtual table, but for other actions this argument
    // can be null, so it is tested before a string_view is made from it. SQLITE_DENY makes the
    // statement fail with an error.
    return action == SQLITE_CREATE_VTABLE && name != nullptr &&
                   std::string_view(name) == "chunks_fts"
               ? SQLITE_DENY
               : SQLITE_OK;
}

TEST(Migrations, FailedWordIndexMigrationLeavesTheOldIndex) {
    RawDb db;
    const std::string before = passages_at_16(db);
    {
        auto c = db.connect();
        sqlite3_set_authorizer(c.raw(), refuse_word_index, nullptr);
        auto r = migrate_schema(c, db.path, db.key.span());
        // The authorizer stays on the connection until it is replaced, so it is taken off before
        // the checks run their own statements.
        sqlite3_set_authorizer(c.raw(), nullptr, nullptr);
        ASSERT_FALSE(r);
        EXPECT_FALSE(c.in_transaction());
        EXPECT_EQ(*c.query_int64("PRAGMA user_version"), 16);
    }
    auto c = db.connect();
    // Read through a new connection, so the result comes from the file and not from anything the
    // failed run left in memory.
    EXPECT_EQ(word_results(c), before);
    EXPECT_EQ(*c.query_text("PRAGMA integrity_check"), "ok");
    EXPECT_EQ(list_backups(db.path), std::vector<fs::path>{db.folder / "fennu.db.bak-v16"});
    // The next opening tries again and succeeds.
    ASSERT_TRUE(migrate_schema(c, db.path, db.key.span()));
    // The second run starts from version 16 with bak-v16 already in the folder, so a backup of the
    // same number must not stop it.
    EXPECT_EQ(word_results(c), before);
}

}  // namespace
}  // namespace fennu::core
