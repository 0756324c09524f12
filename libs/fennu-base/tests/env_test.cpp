#include "fennu/base/env.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <filesystem>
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
using testing::TempDir;

// An open failure comes back as the message in angle brackets, so a mismatch shows the cause. A
// failed read gives an empty string, and content past 64 bytes is cut off.
std::string read_back(Env& env, const fs::path& path) {
    auto fd = env.open_read(path);
    if (!fd) return "<" + fd.error().message + ">";
    std::string out(64, '\0');
    auto n =
        env.read_at(fd->get(), std::span(reinterpret_cast<uint8_t*>(out.data()), out.size()), 0);
    out.resize(n ? *n : 0);
    return out;
}

// Without this flag the descriptor would stay open in programs started by exec.
bool close_on_exec(const UniqueFd& fd) {
    return (::fcntl(fd.get(), F_GETFD) & FD_CLOEXEC) != 0;
}

TEST(RealEnv, FilesAreCreatedNewPrivateAndCloseOnExec) {
    TempDir dir;
    Env& env = Env::real();
    const fs::path path = dir / "a";

    auto made = env.create_new(path, 0600);
    ASSERT_TRUE(made) << made.error().message;
    EXPECT_TRUE(close_on_exec(*made));
    ASSERT_TRUE(env.write(made->get(), bytes_of("hello world")));
    ASSERT_TRUE(env.sync(made->get()));
    // Closes the descriptor, so the content is read back through a separate open.
    made->reset();
    EXPECT_EQ(testing::mode_of(path), 0600);
    EXPECT_EQ(read_back(env, path), "hello world");

    // Neither an existing file nor a link to a missing one is ever opened for writing.
    auto again = env.create_new(path, 0600);
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().os_error, EEXIST);
    // The link points to a name that does not exist; following it would create that file, which
    // the check below rules out.
    fs::create_symlink(dir / "missing", dir / "link");
    EXPECT_EQ(env.create_new(dir / "link", 0600).error().os_error, EEXIST);
    EXPECT_FALSE(fs::exists(dir / "missing"));

    auto appended = env.open_append(path, 0600);
    ASSERT_TRUE(appended);
    EXPECT_TRUE(close_on_exec(*appended));
    ASSERT_TRUE(env.write(appended->get(), bytes_of("!")));
    EXPECT_EQ(read_back(env, path), "hello world!");
    // Cuts \"hello world!\" to its first 5 bytes through the descriptor that was opened for
    // appending.
    ASSERT_TRUE(env.truncate(appended->get(), 5));
    EXPECT_EQ(read_back(env, path), "hello");

    auto reader = env.open_read(path);
    ASSERT_TRUE(reader);
    EXPECT_TRUE(close_on_exec(*reader));
    std::vector<uint8_t> tail(10);
    // The file has 5 bytes, so reading 10 from offset 3 yields 2.
    EXPECT_EQ(env.read_at(reader->get(), tail, 3).value(), 2u);  // short only at the end

    // The open file is described, not whatever its name names later.
    const FileStat opened = env.fstat(reader->get()).value();
    EXPECT_EQ(opened.type, FileStat::Type::Regular);
    EXPECT_EQ(opened.size, 5u);
    EXPECT_EQ(opened.modified_ns, env.stat(path).value().modified_ns);
    // The seconds are scaled to nanoseconds; the braces make the product 64 bits wide, as it is
    // far too large for 32. A time kept in seconds or milliseconds would fail here.
    EXPECT_GT(opened.modified_ns, int64_t{1'600'000'000} * 1'000'000'000);
    ASSERT_TRUE(env.rename(path, dir / "b"));
    // The old name now belongs to an empty file, while the reader still refers to the renamed one
    // with 5 bytes.
    ASSERT_TRUE(env.create_new(path, 0600));
    EXPECT_EQ(env.fstat(reader->get()).value().size, 5u);
    EXPECT_EQ(env.fstat(-1).error().os_error, EBADF);

    // Opened without following a final link; a FIFO opens at once instead of waiting.
    auto plain = env.open_read_no_follow(dir / "b");
    ASSERT_TRUE(plain);
    EXPECT_TRUE(close_on_exec(*plain));
    // The last part of the path is a link, so the open fails with ELOOP even though the link's
    // target is missing.
    EXPECT_EQ(env.open_read_no_follow(dir / "link").error().os_error, ELOOP);
    ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
    auto fifo = env.open_read_no_follow(dir / "fifo");
    ASSERT_TRUE(fifo);
    EXPECT_EQ(env.fstat(fifo->get()).value().type, FileStat::Type::Other);
}

TEST(RealEnv, NamesAndFolders) {
    TempDir dir;
    Env& env = Env::real();
    ASSERT_TRUE(env.create_folder(dir / "sub", 0700));
    EXPECT_EQ(env.create_folder(dir / "sub", 0700).error().os_error, EEXIST);
    EXPECT_EQ(testing::mode_of(dir / "sub"), 0700);
    // The returned descriptor is dropped at once; the empty file stays.
    ASSERT_TRUE(env.create_new(dir / "sub" / "one", 0600));
    ASSERT_TRUE(env.create_new(dir / "sub" / "two", 0600));
    ASSERT_TRUE(env.sync_folder(dir / "sub"));

    auto names = env.list(dir / "sub");
    ASSERT_TRUE(names);
    // The order of a folder listing is not fixed, so it is sorted before comparing.
    std::sort(names->begin(), names->end());
    EXPECT_EQ(*names, (std::vector<std::string>{"one", "two"}));

    ASSERT_TRUE(env.rename(dir / "sub" / "one", dir / "sub" / "two"));  // replaces
    // Two names became one: \"one\" moved over \"two\".
    EXPECT_EQ(env.list(dir / "sub").value(), std::vector<std::string>{"two"});
    ASSERT_TRUE(env.remove(dir / "sub" / "two"));
    EXPECT_EQ(env.remove(dir / "sub" / "two").error().os_error, ENOENT);
    EXPECT_TRUE(env.list(dir / "sub").value().empty());

    fs::create_symlink(dir / "sub", dir / "link");
    // stat follows the link to the folder, lstat describes the link itself.
    EXPECT_EQ(env.stat(dir / "link").value().type, FileStat::Type::Folder);
    EXPECT_EQ(env.lstat(dir / "link").value().type, FileStat::Type::Link);
    EXPECT_EQ(env.stat(dir / "missing").error().os_error, ENOENT);
    EXPECT_EQ(env.list(dir / "missing").error().os_error, ENOENT);
    EXPECT_EQ(env.sync_folder(dir / "missing").error().os_error, ENOENT);
}

TEST(RealEnv, ClocksSleepsAndThreads) {
    Env& env = Env::real();
    EXPECT_GT(env.now_ms(), 1'600'000'000'000);  // after 2020
    // The shared clock is the same object as the real environment, not a second one.
    EXPECT_EQ(&system_clock(), &env);
    const auto before = env.monotonic_now();
    env.sleep_for(std::chrono::milliseconds(1));
    // A sleep may last longer than asked but not shorter, so there is no upper limit here.
    EXPECT_GE(env.monotonic_now() - before, std::chrono::milliseconds(1));

    std::atomic<bool> ran{false};
    {
        // The jthread joins when its scope closes, so the flag is certain to be set by the check
        // below.
        std::jthread thread = env.start_thread([&] { ran = true; });
    }  // joined here
    EXPECT_TRUE(ran);
}

TEST(FaultEnv, FailsTheNthCallOnceAndWritesHalfBeforeAFailedWrite) {
    TempDir dir;
    FaultEnv env;
    auto fd = env.create_new(dir / "f", 0600);
    ASSERT_TRUE(fd);
    // The 2 lets the next write through and fails the one after it.
    env.fail(FaultOp::Write, ENOSPC, 2);
    EXPECT_TRUE(env.write(fd->get(), bytes_of("abcd")));
    auto failed = env.write(fd->get(), bytes_of("efgh"));
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().os_error, ENOSPC);
    EXPECT_TRUE(env.write(fd->get(), bytes_of("ij")));
    // The failed write still left half of its four bytes: \"abcd\", then \"ef\", then \"ij\".
    EXPECT_EQ(read_back(env, dir / "f"), "abcdefij");
    // The failed call is counted too.
    EXPECT_EQ(env.calls(FaultOp::Write), 3);
    EXPECT_EQ(env.failures(), 1);

    env.fail(FaultOp::Sync, EIO);
    // Clearing drops the planned fault before it fires but keeps the failure count, which stays at
    // 1 from the write above.
    env.clear();
    EXPECT_TRUE(env.sync(fd->get()));
    EXPECT_EQ(env.failures(), 1);
}

}  // namespace
}  // namespace fennu::base
