// What a full disk, a failed flush or a failed rename leaves behind in the library's durable
// writers and the imports that use them: a clear error, no partial file, no half-made memory, and
// the previous file as it was.

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "asset_fixtures.hpp"
#include "assets/asset_format.hpp"
#include "fennu/base/log.hpp"
#include "fennu/base/sha256.hpp"
#include "fennu/base/testing/fault_env.hpp"
#include "fennu/core/asset_store.hpp"
#include "fennu/core/chunked_asset.hpp"
#include "fennu/core/document_import.hpp"
#include "fennu/core/media_import.hpp"
#include "fennu/core/recovery_file.hpp"
#include "fennu/core/stored_file.hpp"
#include "import_fakes.hpp"
#include "test_support.hpp"

namespace fennu::core {
namespace {

namespace fs = std::filesystem;
using base::testing::FaultEnv;
using base::testing::FaultOp;
using base::testing::file_names;
using testing::pattern;
using K = LibraryError::Kind;

// Folds three failures into one result: the original can't be opened, the memory has none, or
// reading it fails. Callers then need a single check before using the bytes.
Result<base::SecretBuffer> read_original(Library& lib, const std::string& memory_id) {
    auto file = open_memory_original(lib, memory_id);
    if (!file) return fail(file.error());
    if (!*file) return fail(base::IoError::other("no original"));
    return std::move(**file).read_all();
}

// One library with one asset already stored and one recovery file already written: the previous
// files that every fault must leave alone.
struct Fixture {
    // The library is opened from t, so t must come first. Both are ready before the constructor
    // body runs, which stores files through lib.
    testing::TestLibrary t;
    Library lib = t.open();
    std::vector<uint8_t> kept_asset = pattern(1000, 1);
    // The recovery writers below use 113 bytes of value 2, so a file that was overwritten by
    // mistake differs from this one.
    std::vector<uint8_t> kept_recovery = std::vector<uint8_t>(113, 1);

    // Uses EXPECT because the ASSERT macros return from the function, which a constructor can't
    // do. That is why the handle is tested again before keep() is called on it.
    Fixture() {
        testing::insert_memory(lib, "kept");
        // This memory has no asset; the sealed-asset writer tries to give it one, and the check
        // below expects it to have no asset row.
        testing::insert_memory(lib, "new");
        auto stored = store_asset(lib, "kept", AssetRole::Original, kept_asset);
        EXPECT_TRUE(stored);
        if (stored) stored->keep();
        EXPECT_TRUE(replace_recovery_file(lib.root(), kept_recovery));
    }

    // One asset file means that no partial file joined the kept one, and two memories, "kept" and
    // "new", mean that a failed import left no third. The ASSERT leaves this helper alone, so the
    // calling loop goes on to its next case.
    void expect_previous_files_intact(const std::string& what) {
        auto back = read_original(lib, "kept");
        ASSERT_TRUE(back) << what << ": " << back.error().debug();
        EXPECT_TRUE(back->equals(kept_asset)) << what;
        EXPECT_EQ(testing::read_file(lib.root() / rck1::kFileName), kept_recovery) << what;
        EXPECT_EQ(file_names(lib.assets().folder).size(), 1u) << what;
        EXPECT_TRUE(testing::asset_rows(lib, "new").empty()) << what;
        EXPECT_EQ(lib.conn().query_int64("SELECT count(*) FROM memories").value(), 2) << what;
    }
};

// Reads a file for import with the real system, then stores it through the faulty one: the
// failure lands in the library's own writes.
template <class Read, class Store>
Result<void> import_through(Fixture& f, base::Env& env, Read read, Store store) {
    // Runs while the library still has its real environment, so reading the source doesn't use up
    // the planned fault.
    auto imported = read();
    if (!imported) return fail(imported.error());
    f.lib.set_env(env);
    auto stored = store(std::move(*imported));
    // Put back before the result is looked at: the later checks need working file access, and the
    // library refers to the environment it was given, which the caller destroys before the
    // fixture.
    f.lib.set_env(base::Env::real());
    if (!stored) return fail(stored.error());
    return {};
}

// Each writer runs one kind of save through a faulty environment and hands back just the error.
// The table picks the operation that fails, and a single loop makes the same checks for all of
// them.
TEST(WriteFaults, LeaveAClearErrorNoPartialFileAndThePreviousFile) {
    using Writer = std::function<Result<void>(Fixture&, base::Env&)>;
    // Passes the environment straight to the call, so the library's own one doesn't need changing
    // and restoring.
    const Writer recovery = [](Fixture& f, base::Env& env) {
        return replace_recovery_file(f.lib.root(), std::vector<uint8_t>(113, 2), env);
    };
    const Writer sealed_asset = [](Fixture& f, base::Env& env) -> Result<void> {
        f.lib.set_env(env);
        auto stored = store_asset(f.lib, "new", AssetRole::Original, pattern(1000, 2));
        f.lib.set_env(base::Env::real());
        if (!stored) return fail(stored.error());
        return {};
    };
    const Writer chunked_asset = [](Fixture& f, base::Env& env) -> Result<void> {
        // Two full chunks and 10 bytes make three chunks, so a write can fail after part of the
        // asset is already on disk.
        const auto bytes = pattern(2 * asset_format::kRca2ChunkSize + 10, 3);
        testing::write_file(f.t.dir / "source", bytes);
        // The fault goes into a clone of the store, which leaves the library's own store on its
        // real environment for the checks afterwards.
        AssetStore store = f.lib.assets().clone();
        store.env = &env;
        auto sealed = write_rca2_asset(
            store, Rca2Source{f.t.dir / "source", bytes.size(), base::sha256_hex(bytes)});
        if (!sealed) return fail(sealed.error());
        return {};
    };

    const Writer document_import = [](Fixture& f, base::Env& env) {
        std::string text;
        for (int i = 0; i < 300; ++i) text += "some words ";
        testing::write_file(f.t.dir / "note.txt", testing::bytes_of(text));
        return import_through(
            f, env,
            [&]() -> Result<ImportedDocument> {
                testing::FakeExtractor extractor;
                auto read = read_document(f.t.dir / "note.txt", extractor);
                if (!read) return fail(read.error());
                // std::get throws if the reader returned another alternative, so a file that isn't
                // taken as a document fails the test instead of being stored.
                return std::get<ImportedDocument>(std::move(*read));
            },
            [&](ImportedDocument doc) { return store_document(f.lib, std::move(doc)); });
    };
    const Writer media_import = [](Fixture& f, base::Env& env) {
        // With two chunks' worth of body added to this header, the recording runs a little past
        // two chunks, so its asset is written in several pieces.
        auto bytes = testing::bytes_of("ID3\x03 mpeg audio frames");
        const auto body = pattern(2 * asset_format::kRca2ChunkSize, 5);
        bytes.insert(bytes.end(), body.begin(), body.end());
        testing::write_file(f.t.dir / "talk.mp3", bytes);
        return import_through(
            f, env,
            [&]() -> Result<ImportedMedia> {
                testing::FakeProber prober;
                auto read = read_media(f.t.dir / "talk.mp3", prober);
                if (!read) return fail(read.error());
                return std::get<ImportedMedia>(std::move(*read));
            },
            [&](ImportedMedia media) {
                return store_recording(f.lib, std::move(media), std::nullopt);
            });
    };

    struct Case {
        const char* what;
        // A reference, so the writers above must outlive the table.
        const Writer& writer;
        FaultOp op;
        int error;
        // Which call of the operation fails, counted from 1.
        int nth;
        const char* message;  // of the Io error
    };
    // Asset rows that run out of space fail at write 2 or 3, when earlier writes have already put
    // something in the file that must be cleaned up. The numbers in the messages are the errno
    // values: 28 for ENOSPC, 5 for EIO, 13 for EACCES. A failed folder flush for the recovery file
    // isn't listed because that save counts as done; it has its own test below.
    const Case cases[] = {
        {"recovery file, out of space", recovery, FaultOp::Write, ENOSPC, 1,
         "write recovery file: No space left on device (os error 28)"},
        {"recovery file, failed flush", recovery, FaultOp::Sync, EIO, 1,
         "flush recovery file: Input/output error (os error 5)"},
        {"recovery file, failed rename", recovery, FaultOp::Rename, EACCES, 1,
         "replace recovery file: Permission denied (os error 13)"},
        {"RCA1 asset, out of space", sealed_asset, FaultOp::Write, ENOSPC, 2,
         "write asset file: No space left on device (os error 28)"},
        {"RCA1 asset, failed flush", sealed_asset, FaultOp::Sync, EIO, 1,
         "flush asset file: Input/output error (os error 5)"},
        // Assets take new names and are never renamed: their name is made durable here.
        {"RCA1 asset, failed folder flush", sealed_asset, FaultOp::SyncFolder, EIO, 1,
         "flush folder of asset file: Input/output error (os error 5)"},
        {"RCA2 asset, out of space mid-stream", chunked_asset, FaultOp::Write, ENOSPC, 3,
         "write asset file: No space left on device (os error 28)"},
        {"RCA2 asset, failed flush", chunked_asset, FaultOp::Sync, EIO, 1,
         "flush asset file: Input/output error (os error 5)"},
        {"RCA2 asset, failed folder flush", chunked_asset, FaultOp::SyncFolder, EIO, 1,
         "flush folder of asset file: Input/output error (os error 5)"},
        {"document import, out of space", document_import, FaultOp::Write, ENOSPC, 2,
         "write asset file: No space left on device (os error 28)"},
        {"document import, failed flush", document_import, FaultOp::Sync, EIO, 1,
         "flush asset file: Input/output error (os error 5)"},
        {"media import, out of space mid-stream", media_import, FaultOp::Write, ENOSPC, 2,
         "write asset file: No space left on device (os error 28)"},
        {"media import, failed flush", media_import, FaultOp::Sync, EIO, 1,
         "flush asset file: Input/output error (os error 5)"},
        {"media import, failed folder flush", media_import, FaultOp::SyncFolder, EIO, 1,
         "flush folder of asset file: Input/output error (os error 5)"},
    };
    for (const Case& c : cases) {
        // A new library for each case keeps the file and memory counts independent of the cases
        // before it.
        Fixture f;
        const auto library_files = file_names(f.lib.root());
        FaultEnv env;
        env.fail(c.op, c.error, c.nth);

        auto r = c.writer(f, env);
        ASSERT_FALSE(r) << c.what;
        // Shows that the planned fault was really hit, exactly once, so the error can't have come
        // from somewhere else.
        EXPECT_EQ(env.failures(), 1) << c.what;
        // Must stop the test on another kind, because the next line follows io_cause() without
        // checking it.
        ASSERT_EQ(r.error().kind(), K::Io) << c.what << ": " << r.error().debug();
        EXPECT_EQ(r.error().io_cause()->os_error, c.error) << c.what;
        EXPECT_EQ(r.error().message(), std::string("I/O error: ") + c.message) << c.what;

        EXPECT_EQ(file_names(f.lib.root()), library_files) << c.what;  // no ".new" left over
        f.expect_previous_files_intact(c.what);
    }
}

// After the rename the new recovery file is the only one there: a failed folder flush cannot bring
// the old one back, so the save has happened and a "failed" answer would strand the new secret.
TEST(WriteFaults, ARecoveryFolderFlushFailingAfterTheRenameStillSaves) {
    Fixture f;
    auto sink = std::make_shared<base::log::MemorySink>();
    // Log lines reach the sink while this scope is alive, so it has to be in place before the
    // save.
    base::log::SinkScope scope(sink);
    FaultEnv env;
    env.fail(FaultOp::SyncFolder, EIO, 1);
    const std::vector<uint8_t> fresh(113, 2);

    auto r = replace_recovery_file(f.lib.root(), fresh, env);
    ASSERT_TRUE(r) << r.error().debug();
    EXPECT_EQ(env.failures(), 1);
    EXPECT_EQ(testing::read_file(f.lib.root() / rck1::kFileName), fresh);
    EXPECT_FALSE(fs::exists(f.lib.root() / (std::string(rck1::kFileName) + ".new")));
    // The caller gets a success, so this log line is what tells of the failed flush.
    EXPECT_TRUE(sink->contains("recovery file saved but its folder could not be flushed"));
}

TEST(WriteFaults, ALibraryFolderThatCannotBeMadeIsAClearErrorAndNothingIsCreated) {
    testing::TestLibrary t;
    FaultEnv env;
    env.fail(FaultOp::CreateFolder, ENOSPC, 1);
    // Opens the folder directly instead of through t.open(), so that creating it is the step that
    // fails.
    auto r = open_library(t.folder, t.keys, base::system_random(), env);
    ASSERT_FALSE(r);
    ASSERT_EQ(r.error().kind(), K::Io) << r.error().debug();
    EXPECT_EQ(r.error().message(),
              "I/O error: create folder: No space left on device (os error 28)");
    EXPECT_FALSE(fs::exists(t.folder));

    // The seam reaches the library it opens.
    auto lib = open_library(t.folder, t.keys, base::system_random(), env);
    ASSERT_TRUE(lib) << lib.error().debug();
    EXPECT_EQ(&lib->env(), &env);
}

}  // namespace
}  // namespace fennu::core
