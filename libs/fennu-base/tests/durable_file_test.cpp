/*
 * Checks that files are written so that a failure leaves either the old content or the complete
 * new one. Data goes to a neighbour named with .new, is flushed, renamed over the target, and then
 * the folder is flushed. FaultEnv makes a chosen one of these steps fail, and the tests then look
 * at the error, the content and the names left in the folder. Further cases cover files under new
 * names, uncommitted files and installing a finished file.
 */
#include "fennu/base/durable_file.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "fennu/base/testing/fault_env.hpp"
#include "fennu/base/testing/files.hpp"

namespace fennu::base {
namespace {

namespace fs = std::filesystem;
using testing::bytes_of;
using testing::FaultEnv;
using testing::FaultOp;
using testing::file_names;
using testing::TempDir;

// A file that cannot be opened reads as an empty string, so comparing with expected text also
// shows that the file exists.
std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

void write_plain(const fs::path& path, std::string_view text) {
    // The stream is a temporary, so the text is flushed and the file closed when the statement
    // ends.
    std::ofstream(path, std::ios::binary) << text;
}

TEST(WriteFileDurably, ReplacesWholeAndPrivately) {
    TempDir dir;
    const fs::path target = dir / "state";
    ASSERT_TRUE(write_file_durably(Env::real(), target, bytes_of("first"), "state file"));
    EXPECT_EQ(read_file(target), "first");
    EXPECT_EQ(testing::mode_of(target), 0600);

    write_plain(dir / "state.new", "leftover of an interrupted write");
    ASSERT_TRUE(write_file_durably(Env::real(), target, bytes_of("second"), "state file"));
    EXPECT_EQ(read_file(target), "second");
    // The leftover is gone as well: its name was reused for the new data and then renamed to the
    // target.
    EXPECT_EQ(file_names(dir.path()), std::vector<std::string>{"state"});

    // A leftover that cannot be removed stops the write and leaves the file as it was.
    fs::remove(dir / "state.new");
    // A folder with something in it cannot be unlinked like a file, so the name stays taken and
    // exclusive creation reports EEXIST.
    fs::create_directories(dir / "state.new" / "blocker");
    auto blocked = write_file_durably(Env::real(), target, bytes_of("third"), "state file");
    ASSERT_FALSE(blocked);
    EXPECT_EQ(blocked.error().os_error, EEXIST);
    EXPECT_EQ(blocked.error().message, "create state file: File exists (os error 17)");
    EXPECT_EQ(read_file(target), "second");
}

// Each fault leaves the previous file, and nothing else, in the folder.
TEST(WriteFileDurably, FaultsLeaveThePreviousFileAndNoPartialFile) {
    // The last field tells on which side of the rename the fault falls: \"old\" before it, the new
    // content after it.
    struct Case {
        FaultOp op;
        int error;
        const char* message;
        const char* content_after;
    };
    const Case cases[] = {
        {FaultOp::CreateNew, EACCES, "create state file: Permission denied (os error 13)", "old"},
        {FaultOp::Write, ENOSPC, "write state file: No space left on device (os error 28)", "old"},
        {FaultOp::Sync, EIO, "flush state file: Input/output error (os error 5)", "old"},
        {FaultOp::Rename, EXDEV, "replace state file: Invalid cross-device link (os error 18)",
         "old"},
        // Renamed already: the new file is in place, but its name may not be durable yet.
        {FaultOp::SyncFolder, EIO, "flush folder of state file: Input/output error (os error 5)",
         "new content"},
    };
    for (const Case& c : cases) {
        // A new folder and a new fault environment per case keep one fault from affecting the
        // next.
        TempDir dir;
        const fs::path target = dir / "state";
        write_plain(target, "old");
        FaultEnv env;
        env.fail(c.op, c.error);
        auto r = write_file_durably(env, target, bytes_of("new content"), "state file");
        ASSERT_FALSE(r) << c.message;
        EXPECT_EQ(r.error().os_error, c.error) << c.message;
        EXPECT_EQ(r.error().message, c.message);
        EXPECT_EQ(read_file(target), c.content_after) << c.message;
        EXPECT_EQ(file_names(dir.path()), std::vector<std::string>{"state"}) << c.message;
        // Proves that the planned fault was really reached and that the error did not come from
        // somewhere else.
        EXPECT_EQ(env.failures(), 1) << c.message;
    }
}

TEST(DurableFile, NewNamesNeverReplaceAFileAndFailuresLeaveNone) {
    TempDir dir;
    write_plain(dir / "taken", "kept");
    auto taken = DurableFile::create_new(Env::real(), dir / "taken", "asset file");
    ASSERT_FALSE(taken);
    EXPECT_EQ(taken.error().os_error, EEXIST);
    EXPECT_EQ(read_file(dir / "taken"), "kept");

    // The write fault strikes in write, the other two in commit; the && below skips the commit
    // once the write has failed.
    for (FaultOp op : {FaultOp::Write, FaultOp::Sync, FaultOp::SyncFolder}) {
        FaultEnv env;
        env.fail(op, EIO);
        {
            auto file = DurableFile::create_new(env, dir / "fresh", "asset file");
            ASSERT_TRUE(file);
            const bool written = file->write(bytes_of("ab")) && file->commit();
            EXPECT_FALSE(written);
        }
        // This differs from replacing: a failed folder flush removes a file under a new name,
        // whereas a replaced target keeps its new content.
        EXPECT_EQ(file_names(dir.path()), std::vector<std::string>{"taken"});
    }

    {
        auto file = DurableFile::create_new(Env::real(), dir / "fresh", "asset file");
        ASSERT_TRUE(file);
        ASSERT_TRUE(file->write(bytes_of("a")));
        // A second write continues after the first, which gives \"ab\".
        ASSERT_TRUE(file->write(bytes_of("b")));
        ASSERT_TRUE(file->commit());
    }
    EXPECT_EQ(read_file(dir / "fresh"), "ab");
    EXPECT_EQ(testing::mode_of(dir / "fresh"), 0600);
}

TEST(DurableFile, ReleasedUncommittedRemovesItsFile) {
    TempDir dir;
    write_plain(dir / "state", "old");
    {
        auto file = DurableFile::replace(Env::real(), dir / "state", "state file");
        ASSERT_TRUE(file);
        ASSERT_TRUE(file->write(bytes_of("half")));
        EXPECT_TRUE(fs::exists(dir / "state.new"));
        // Both objects end with this scope, but the unfinished file belongs to the moved-to one,
        // which removes it.
        DurableFile moved = std::move(*file);  // the guard moves with it
    }
    EXPECT_EQ(file_names(dir.path()), std::vector<std::string>{"state"});
    EXPECT_EQ(read_file(dir / "state"), "old");
}

TEST(InstallFile, MovesOverTheTargetOrLeavesBoth) {
    TempDir dir;
    write_plain(dir / "model", "old");
    write_plain(dir / "model.part", "new");
    FaultEnv env;
    env.fail(FaultOp::Rename, EACCES);
    auto failed = install_file(env, dir / "model.part", dir / "model", "model file");
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().message, "replace model file: Permission denied (os error 13)");
    EXPECT_EQ(read_file(dir / "model"), "old");
    // The source survives a failed rename, so the move can be tried again.
    EXPECT_EQ(read_file(dir / "model.part"), "new");

    // The same environment works now, because a planned fault fires once.
    ASSERT_TRUE(install_file(env, dir / "model.part", dir / "model", "model file"));
    EXPECT_EQ(file_names(dir.path()), std::vector<std::string>{"model"});
    EXPECT_EQ(read_file(dir / "model"), "new");
}

}  // namespace
}  // namespace fennu::base
