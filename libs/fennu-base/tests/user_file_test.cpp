#include "fennu/base/user_file.hpp"

#include <grp.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <clocale>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include "fennu/base/os_error_text.hpp"
#include "fennu/base/testing/environment.hpp"
#include "fennu/base/testing/fault_env.hpp"
#include "fennu/base/testing/files.hpp"
#include "fennu/base/try.hpp"

namespace fennu::base {
namespace {

namespace fs = std::filesystem;
using testing::bytes_of;
using testing::FaultEnv;
using testing::FaultOp;
using testing::file_names;
using testing::mode_of;
using testing::TempDir;

std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

void write_plain(const fs::path& path, std::string_view text, int mode = 0644) {
    std::ofstream(path, std::ios::binary) << text;
    fs::permissions(path, static_cast<fs::perms>(mode));
}

std::expected<void, IoError> save(const fs::path& target, std::string_view text,
                                  UserFileAccess access = UserFileAccess::Shared,
                                  Env& env = Env::real(),
                                  UserFileTarget existing = UserFileTarget::MayReplace) {
    auto file = UserFile::replace(env, target, access, "document", existing);
    if (!file) return std::unexpected(file.error());
    if (auto r = file->write(bytes_of(text)); !r) return r;
    return file->commit();
}

// Sets the umask for one test and puts the old one back.
struct Umask {
    mode_t old;
    explicit Umask(mode_t mask) : old(::umask(mask)) {}
    ~Umask() { ::umask(old); }
};

TEST(UserFile, NewFilesTakeTheUmaskAndPrivateOnesStayPrivate) {
    struct Case {
        mode_t umask;
        UserFileAccess access;
        int mode;
    } cases[] = {
        {022, UserFileAccess::Shared, 0644},
        {027, UserFileAccess::Shared, 0640},
        {002, UserFileAccess::Shared, 0664},
        {022, UserFileAccess::Private, 0600},
    };
    for (const Case& c : cases) {
        TempDir dir;
        Umask mask(c.umask);
        ASSERT_TRUE(save(dir / "Report.docx", "new", c.access));
        EXPECT_EQ(read_file(dir / "Report.docx"), "new");
        EXPECT_EQ(mode_of(dir / "Report.docx"), c.mode) << std::oct << c.umask;
        EXPECT_EQ(file_names(dir.path()), std::vector<std::string>{"Report.docx"});
    }
}

TEST(UserFile, ANeighbourNamedLikeATemporaryIsNeverTouched) {
    TempDir dir;
    write_plain(dir / "Report.docx", "old");
    write_plain(dir / "Report.docx.new", "the user's own file");
    write_plain(dir / "Report.docx.part", "another of theirs");
    ASSERT_TRUE(save(dir / "Report.docx", "new"));
    EXPECT_EQ(read_file(dir / "Report.docx"), "new");
    EXPECT_EQ(read_file(dir / "Report.docx.new"), "the user's own file");
    EXPECT_EQ(read_file(dir / "Report.docx.part"), "another of theirs");
    EXPECT_EQ(file_names(dir.path()),
              (std::vector<std::string>{"Report.docx", "Report.docx.new", "Report.docx.part"}));
}

TEST(UserFile, AReplacedFileKeepsItsMode) {
    for (int mode : {0600, 0640, 0664, 0755}) {
        TempDir dir;
        Umask mask(022);
        write_plain(dir / "Report.docx", "old", mode);
        ASSERT_TRUE(save(dir / "Report.docx", "new"));
        EXPECT_EQ(read_file(dir / "Report.docx"), "new");
        EXPECT_EQ(mode_of(dir / "Report.docx"), mode) << std::oct << mode;
    }
    // A secret does not inherit a readable mode.
    TempDir dir;
    write_plain(dir / "kit.pdf", "old", 0644);
    ASSERT_TRUE(save(dir / "kit.pdf", "secret", UserFileAccess::Private));
    EXPECT_EQ(mode_of(dir / "kit.pdf"), 0600);
}

TEST(UserFile, WritesThroughSymbolicLinks) {
    TempDir dir;
    fs::create_directory(dir / "real");
    write_plain(dir / "real" / "Report.docx", "old", 0640);
    fs::create_symlink("real/Report.docx", dir / "hop");
    fs::create_symlink(dir / "hop", dir / "Report.docx");  // absolute, to a relative link
    ASSERT_TRUE(save(dir / "Report.docx", "new"));
    EXPECT_TRUE(fs::is_symlink(dir / "Report.docx"));
    EXPECT_TRUE(fs::is_symlink(dir / "hop"));
    EXPECT_EQ(read_file(dir / "real" / "Report.docx"), "new");
    EXPECT_EQ(mode_of(dir / "real" / "Report.docx"), 0640);
    EXPECT_EQ(file_names(dir / "real"), std::vector<std::string>{"Report.docx"});
    EXPECT_EQ(file_names(dir.path()), (std::vector<std::string>{"Report.docx", "hop", "real"}));

    // A link to a name that does not exist yet makes that file.
    fs::create_symlink("real/Later.docx", dir / "Later.docx");
    ASSERT_TRUE(save(dir / "Later.docx", "later"));
    EXPECT_TRUE(fs::is_symlink(dir / "Later.docx"));
    EXPECT_EQ(read_file(dir / "real" / "Later.docx"), "later");

    // A loop is an error, and nothing is written.
    fs::create_symlink("loop-b", dir / "loop-a");
    fs::create_symlink("loop-a", dir / "loop-b");
    auto looped = save(dir / "loop-a", "x");
    ASSERT_FALSE(looped);
    EXPECT_EQ(looped.error().os_error, ELOOP);
}

TEST(UserFile, AHardLinkedFileIsWrittenInPlaceUnlessItHoldsASecret) {
    TempDir dir;
    write_plain(dir / "Report.docx", "old old old", 0640);
    fs::create_hard_link(dir / "Report.docx", dir / "Also.docx");
    ASSERT_TRUE(save(dir / "Report.docx", "new"));
    EXPECT_EQ(read_file(dir / "Report.docx"), "new");
    EXPECT_EQ(read_file(dir / "Also.docx"), "new");
    EXPECT_EQ(fs::hard_link_count(dir / "Report.docx"), 2u);
    EXPECT_EQ(mode_of(dir / "Report.docx"), 0640);
    EXPECT_EQ(file_names(dir.path()), (std::vector<std::string>{"Also.docx", "Report.docx"}));

    // The other name of a secret's file does not learn the secret.
    ASSERT_TRUE(save(dir / "Report.docx", "secret", UserFileAccess::Private));
    EXPECT_EQ(read_file(dir / "Report.docx"), "secret");
    EXPECT_EQ(read_file(dir / "Also.docx"), "new");
}

// Writing into a file that other names share cannot be undone. A disk that is full (or a
// quota) is found before the first byte; a write or flush that fails later leaves the
// complete new content in its hidden copy, named in the error.
TEST(UserFile, AHardLinkedFileIsNeverCutWithoutAWholeCopyLeft) {
    const std::string old_text = "the old report, long enough to be cut in half";
    const std::string new_text(3u << 20, 'n');  // more than one piece of the copy
    struct Case {
        FaultOp op;
        int error;
        int nth;  // the first write is the hidden copy's own
        bool copy_kept;
    } cases[] = {
        {FaultOp::Reserve, ENOSPC, 1, false}, {FaultOp::Reserve, EDQUOT, 1, false},
        {FaultOp::Write, EIO, 2, true},       {FaultOp::Write, ENOSPC, 3, true},
        {FaultOp::Truncate, EIO, 1, true},    {FaultOp::Sync, EIO, 2, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << static_cast<int>(c.op) << " " << c.nth);
        TempDir dir;
        write_plain(dir / "Report.docx", old_text, 0640);
        fs::create_hard_link(dir / "Report.docx", dir / "Also.docx");
        FaultEnv env;
        env.fail(c.op, c.error, c.nth);
        auto saved = save(dir / "Report.docx", new_text, UserFileAccess::Shared, env);
        ASSERT_FALSE(saved);
        EXPECT_EQ(saved.error().os_error, c.error);
        EXPECT_EQ(env.failures(), 1);
        if (!c.copy_kept) {
            // Nothing touched, nothing left.
            EXPECT_EQ(read_file(dir / "Report.docx"), old_text);
            EXPECT_EQ(read_file(dir / "Also.docx"), old_text);
            EXPECT_EQ(file_names(dir.path()),
                      (std::vector<std::string>{"Also.docx", "Report.docx"}));
            continue;
        }
        const auto names = file_names(dir.path());
        ASSERT_EQ(names.size(), 3u);
        const fs::path kept = dir / names[0];  // ".fennu-..." sorts first
        EXPECT_TRUE(names[0].starts_with(".fennu-")) << names[0];
        EXPECT_EQ(read_file(kept), new_text);
        EXPECT_NE(saved.error().message.find("the complete copy is kept as " + kept.string()),
                  std::string::npos)
            << saved.error().message;
    }

    // Without faults the reservation is no obstacle, and a shorter content leaves no old tail.
    TempDir dir;
    write_plain(dir / "Report.docx", old_text, 0640);
    fs::create_hard_link(dir / "Report.docx", dir / "Also.docx");
    FaultEnv env;
    ASSERT_TRUE(save(dir / "Report.docx", "short", UserFileAccess::Shared, env));
    EXPECT_EQ(env.calls(FaultOp::Reserve), 1);
    EXPECT_EQ(read_file(dir / "Also.docx"), "short");
    EXPECT_EQ(file_names(dir.path()), (std::vector<std::string>{"Also.docx", "Report.docx"}));
}

// A file the user may write in a folder they may not (the hidden copy cannot go beside it) is
// written in place, from a copy in the private work folder, with the same care.
TEST(UserFile, AFileInAFolderClosedToTheUserIsWrittenInPlace) {
    TempDir dir, temp;
    testing::ScopedTempBase base(temp.path());
    write_plain(dir / "Report.docx", "the old report", 0640);
    struct stat before {};
    ASSERT_EQ(::stat((dir / "Report.docx").c_str(), &before), 0);
    auto work_files = [&] {
        std::vector<std::string> names;
        if (fs::exists(temp / "fennu"))
            for (const auto& entry : fs::recursive_directory_iterator(temp / "fennu"))
                if (entry.is_regular_file()) names.push_back(entry.path().string());
        return names;
    };

    // The folder refuses the hidden file: as it would for a user without write access to it.
    FaultEnv env;
    env.fail(FaultOp::CreateNew, EACCES);
    ASSERT_TRUE(save(dir / "Report.docx", "new", UserFileAccess::Shared, env));
    EXPECT_EQ(read_file(dir / "Report.docx"), "new");
    struct stat after {};
    ASSERT_EQ(::stat((dir / "Report.docx").c_str(), &after), 0);
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_EQ(mode_of(dir / "Report.docx"), 0640);
    EXPECT_EQ(file_names(dir.path()), std::vector<std::string>{"Report.docx"});
    EXPECT_EQ(work_files(), std::vector<std::string>{});

    // A write that fails part-way keeps the complete copy, and says where.
    env.fail(FaultOp::CreateNew, EACCES);
    env.fail(FaultOp::Write, EIO, 2);
    auto failed = save(dir / "Report.docx", "newer", UserFileAccess::Shared, env);
    ASSERT_FALSE(failed);
    const auto kept = work_files();
    ASSERT_EQ(kept.size(), 1u);
    EXPECT_EQ(read_file(kept[0]), "newer");
    EXPECT_NE(failed.error().message.find(kept[0]), std::string::npos) << failed.error().message;

    // A secret is not written over a file in place, and a file that is not there is not made.
    for (const char* name : {"Report.docx", "New.docx"}) {
        env.fail(FaultOp::CreateNew, EACCES);
        auto refused =
            save(dir / name, "secret",
                 name == std::string("New.docx") ? UserFileAccess::Shared : UserFileAccess::Private,
                 env);
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error().os_error, EACCES);
    }
    EXPECT_EQ(file_names(dir.path()), std::vector<std::string>{"Report.docx"});

    // The same with a folder really closed, where permissions apply (not to root).
    if (::geteuid() != 0) {
        TempDir closed;
        write_plain(closed / "Report.docx", "old", 0644);
        fs::permissions(closed.path(), fs::perms::owner_read | fs::perms::owner_exec);
        auto saved = save(closed / "Report.docx", "new");
        fs::permissions(closed.path(), fs::perms::owner_all);
        ASSERT_TRUE(saved) << saved.error().message;
        EXPECT_EQ(read_file(closed / "Report.docx"), "new");
    }
}

// A replaced file keeps its owner and group where the user may set them (a group the user
// belongs to; any owner for root), and its extended attributes in the user's namespace.
TEST(UserFile, AReplacedFileKeepsItsOwnerGroupAndAttributes) {
    TempDir dir;
    write_plain(dir / "Report.docx", "old", 0640);
    const fs::path file = dir / "Report.docx";
    uid_t owner = ::geteuid();
    gid_t group = ::getegid();
    if (::geteuid() == 0) {
        owner = 65534;
        group = 65534;
    } else {
        std::vector<gid_t> groups(static_cast<std::size_t>(::getgroups(0, nullptr)));
        groups.resize(
            static_cast<std::size_t>(::getgroups(static_cast<int>(groups.size()), groups.data())));
        for (gid_t g : groups)
            if (g != group) {
                group = g;
                break;
            }
    }
    const bool other_group = group != ::getegid();
    ASSERT_EQ(::chown(file.c_str(), owner, group), 0) << std::strerror(errno);
    const std::string origin = "https://example.org/report";
    const bool attributes =
        ::setxattr(file.c_str(), "user.xdg.origin.url", origin.data(), origin.size(), 0) == 0;
    if (!other_group && !attributes) GTEST_SKIP() << "no second group and no user attributes";

    ASSERT_TRUE(save(file, "new"));
    EXPECT_EQ(read_file(file), "new");
    struct stat st {};
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, owner);
    EXPECT_EQ(st.st_gid, group);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    if (attributes) {
        char value[64] = {};
        const ssize_t n = ::getxattr(file.c_str(), "user.xdg.origin.url", value, sizeof value);
        ASSERT_GT(n, 0) << std::strerror(errno);
        EXPECT_EQ(std::string(value, static_cast<std::size_t>(n)), origin);
    }
}

// A name that was free when the user chose it is never replaced: a file that appears there
// before the save, or between the write and the commit, stays as it is, and the content takes the
// first free variant of the name.
TEST(UserFile, ANameThatMustBeNewIsNeverReplaced) {
    TempDir dir;
    auto must_be_new = [&](const fs::path& target,
                           std::string_view text) -> std::expected<fs::path, IoError> {
        auto file = UserFile::replace(Env::real(), target, UserFileAccess::Shared, "document",
                                      UserFileTarget::MustBeNew);
        if (!file) return std::unexpected(file.error());
        FENNU_TRY(file->write(bytes_of(text)));
        FENNU_TRY(file->commit());
        return file->destination();
    };
    EXPECT_EQ(must_be_new(dir / "Report.docx", "mine"), dir / "Report.docx");
    EXPECT_EQ(read_file(dir / "Report.docx"), "mine");

    EXPECT_EQ(must_be_new(dir / "Report.docx", "again"), dir / "Report (2).docx");
    EXPECT_EQ(must_be_new(dir / "Report.docx", "and again"), dir / "Report (3).docx");
    EXPECT_EQ(read_file(dir / "Report.docx"), "mine");
    EXPECT_EQ(read_file(dir / "Report (2).docx"), "again");
    EXPECT_EQ(read_file(dir / "Report (3).docx"), "and again");

    {
        auto file = UserFile::replace(Env::real(), dir / "Late.docx", UserFileAccess::Shared,
                                      "document", UserFileTarget::MustBeNew);
        ASSERT_TRUE(file);
        ASSERT_TRUE(file->write(bytes_of("drafted")));
        write_plain(dir / "Late.docx", "synced in meanwhile");
        ASSERT_TRUE(file->commit());
        EXPECT_EQ(file->destination(), dir / "Late (2).docx");
    }
    EXPECT_EQ(read_file(dir / "Late.docx"), "synced in meanwhile");
    EXPECT_EQ(read_file(dir / "Late (2).docx"), "drafted");
    // A folder, or a link, that took the name is passed by as well.
    fs::create_directory(dir / "Folder.docx");
    EXPECT_EQ(must_be_new(dir / "Folder.docx", "beside"), dir / "Folder (2).docx");
    fs::create_symlink(dir / "Report.docx", dir / "Linked.docx");
    EXPECT_EQ(must_be_new(dir / "Linked.docx", "not through"), dir / "Linked (2).docx");
    EXPECT_EQ(read_file(dir / "Report.docx"), "mine");
    EXPECT_EQ(file_names(dir.path()),
              (std::vector<std::string>{"Folder (2).docx", "Folder.docx", "Late (2).docx",
                                        "Late.docx", "Linked (2).docx", "Linked.docx",
                                        "Report (2).docx", "Report (3).docx", "Report.docx"}));

    // A name of the longest kind taken meanwhile: the variant is shortened to fit.
    const fs::path longest = dir / (std::string(250, 'L') + ".docx");
    {
        auto file = UserFile::replace(Env::real(), longest, UserFileAccess::Shared, "document",
                                      UserFileTarget::MustBeNew);
        ASSERT_TRUE(file);
        ASSERT_TRUE(file->write(bytes_of("drafted")));
        write_plain(longest, "synced in meanwhile");
        auto committed = file->commit();
        ASSERT_TRUE(committed) << committed.error().message;
        EXPECT_EQ(file->destination(), dir / (std::string(246, 'L') + " (2).docx"));
    }
    EXPECT_EQ(read_file(longest), "synced in meanwhile");
    EXPECT_EQ(read_file(dir / (std::string(246, 'L') + " (2).docx")), "drafted");
}

TEST(UserFile, NumberedNames) {
    EXPECT_EQ(numbered_name("/d/Brief.docx", 1), fs::path("/d/Brief.docx"));
    EXPECT_EQ(numbered_name("/d/Brief.docx", 2), fs::path("/d/Brief (2).docx"));
    EXPECT_EQ(numbered_name("/d/Notes", 12), fs::path("/d/Notes (12)"));
    EXPECT_EQ(numbered_name("/d/a.tar.gz", 3), fs::path("/d/a.tar (3).gz"));
    EXPECT_EQ(numbered_name("Kit.pdf", 2), fs::path("Kit (2).pdf"));

    // Near the longest name a file system takes (255 bytes), the stem gives way to the number,
    // never in the middle of a character.
    const std::string a = "a", e = "\u00e9";  // one byte, two bytes
    auto times = [](const std::string& text, int n) {
        std::string out;
        for (int i = 0; i < n; ++i) out += text;
        return out;
    };
    struct Case {
        std::string stem;
        int number;
        std::string want_stem;
    };
    const Case cases[] = {
        {times(a, 246), 2, times(a, 246)},  // 251 bytes: " (2)" still fits
        {times(a, 247), 2, times(a, 246)},  // 252
        {times(a, 250), 2, times(a, 246)},  // 255
        {times(a, 250), 10, times(a, 245)},        {times(a, 250), 9999, times(a, 243)},
        {a + times(e, 123), 2, a + times(e, 122)},  // the cut would split an "é"
        {times(e, 123), 2, times(e, 123)},          // 246 bytes: it fits
        {times(e, 125), 2, times(e, 123)},
    };
    for (const Case& c : cases) {
        const fs::path got = numbered_name("/d/" + c.stem + ".docx", c.number);
        EXPECT_EQ(got, fs::path("/d/" + c.want_stem + " (" + std::to_string(c.number) + ").docx"))
            << c.stem.size() << " bytes, number " << c.number;
        EXPECT_LE(got.filename().string().size(), 255u);
    }
    // Without an extension.
    EXPECT_EQ(numbered_name("/d/" + times(a, 255), 2), fs::path("/d/" + times(a, 251) + " (2)"));
}

// Runs `work` in a child process inside `folder`, as an ordinary user (nobody) when the test runs
// as root: the kernel's write checks do not apply to root. Its exit code, or -1.
int as_ordinary_user(const fs::path& folder, const std::function<int()>& work) {
    const pid_t child = ::fork();
    if (child < 0) return -1;
    if (child == 0) {
        if (::chdir(folder.c_str()) != 0) ::_exit(90);
        if (::geteuid() == 0 &&
            (::setgroups(0, nullptr) != 0 || ::setresgid(65534, 65534, 65534) != 0 ||
             ::setresuid(65534, 65534, 65534) != 0))
            ::_exit(91);
        ::_exit(work());
    }
    int status = 0;
    if (::waitpid(child, &status, 0) != child || !WIFEXITED(status)) return -1;
    return WEXITSTATUS(status);
}

// The kernel's form of an access list: the owner rw (or as given), one more user (nobody) r, the
// group r, the mask r and others nothing.
std::vector<uint8_t> acl_with_nobody(uint16_t owner = 6) {
    std::vector<uint8_t> out;
    auto put32 = [&](uint32_t v) {
        for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
    };
    auto entry = [&](uint16_t tag, uint16_t perm, uint32_t id) {
        out.push_back(static_cast<uint8_t>(tag));
        out.push_back(static_cast<uint8_t>(tag >> 8));
        out.push_back(static_cast<uint8_t>(perm));
        out.push_back(static_cast<uint8_t>(perm >> 8));
        put32(id);
    };
    put32(2);
    entry(0x01, owner, 0xFFFFFFFF);  // owner
    entry(0x02, 4, 65534);           // user nobody
    entry(0x04, 4, 0xFFFFFFFF);      // group
    entry(0x10, 4, 0xFFFFFFFF);      // mask
    entry(0x20, 0, 0xFFFFFFFF);      // others
    return out;
}

// Browsers tag what they download ("user.xdg.origin.url"); a tagged file its owner made read-only,
// by its mode or by an access list, is replaced all the same, keeping its tag, its mode and its
// access list. The kernel takes no attribute on an inode that is already read-only, so the mode
// and the access list come last.
TEST(UserFile, AWriteProtectedFileWithAttributesIsReplaced) {
    TempDir dir;
    // A file system with attributes in the user's namespace and access lists, whatever the test
    // folder's is.
    const fs::path disk = dir / "disk";
    fs::create_directory(disk);
    const bool mounted = ::mount("tmpfs", disk.c_str(), "tmpfs", 0, "size=4m,mode=0755") == 0;
    struct Unmount {
        fs::path path;
        bool mounted;
        ~Unmount() {
            if (mounted) ::umount2(path.c_str(), MNT_DETACH);
        }
    } unmount{disk, mounted};
    if (::geteuid() == 0) {
        // The child must reach the folder and write in it.
        fs::permissions(dir.path(), fs::perms::others_exec, fs::perm_options::add);
        ASSERT_EQ(::chown(disk.c_str(), 65534, 65534), 0) << std::strerror(errno);
    }
    struct Case {
        std::string name;
        bool by_access_list;
    };
    for (const Case& c : {Case{"by its mode", false}, Case{"by an access list", true}}) {
        SCOPED_TRACE(c.name);
        const fs::path file = disk / "Report.docx";
        write_plain(file, "old", 0644);
        if (::geteuid() == 0) {
            ASSERT_EQ(::chown(file.c_str(), 65534, 65534), 0);
        }
        const std::string origin = "https://example.org/report";
        if (::setxattr(file.c_str(), "user.xdg.origin.url", origin.data(), origin.size(), 0) != 0)
            GTEST_SKIP() << "no user attributes on the test's file system (" << std::strerror(errno)
                         << "), and no tmpfs could be mounted for them";
        // The owner may read only; one more user may read too.
        const auto acl = acl_with_nobody(4);
        if (!c.by_access_list) {
            fs::permissions(file, static_cast<fs::perms>(0444));
        } else if (::setxattr(file.c_str(), "system.posix_acl_access", acl.data(), acl.size(), 0) !=
                   0) {
            GTEST_SKIP() << "no access lists on the test's file system: " << std::strerror(errno);
        }
        const int want_mode = c.by_access_list ? 0440 : 0444;
        ASSERT_EQ(mode_of(file), want_mode);

        const int exit_code = as_ordinary_user(disk, [] {
            auto saved = save("Report.docx", "new");
            if (!saved) std::fprintf(stderr, "%s\n", saved.error().message.c_str());
            return saved ? 0 : 1;
        });
        ASSERT_EQ(exit_code, 0);
        EXPECT_EQ(read_file(file), "new");
        EXPECT_EQ(mode_of(file), want_mode);
        char value[64] = {};
        const ssize_t n = ::getxattr(file.c_str(), "user.xdg.origin.url", value, sizeof value);
        ASSERT_GT(n, 0) << std::strerror(errno);
        EXPECT_EQ(std::string(value, static_cast<std::size_t>(n)), origin);
        if (c.by_access_list) {
            std::vector<uint8_t> kept(256);
            const ssize_t got =
                ::getxattr(file.c_str(), "system.posix_acl_access", kept.data(), kept.size());
            ASSERT_GT(got, 0) << std::strerror(errno);
            kept.resize(static_cast<std::size_t>(got));
            EXPECT_EQ(kept, acl);
        }
        EXPECT_EQ(file_names(disk), std::vector<std::string>{"Report.docx"});
        fs::remove(file);
    }
}

// A write in place that failed part-way keeps the whole copy and says where; once a later save
// of the same file succeeds, the copies of the failures before it are obsolete and removed.
TEST(UserFile, ALaterSaveRemovesTheCopiesEarlierFailuresKept) {
    TempDir dir, temp;
    testing::ScopedTempBase base(temp.path());
    for (const bool closed_folder : {false, true}) {
        SCOPED_TRACE(closed_folder ? "folder closed" : "hard link");
        const fs::path file = dir / (closed_folder ? "Closed.docx" : "Linked.docx");
        write_plain(file, "the old report", 0640);
        if (!closed_folder) fs::create_hard_link(file, dir / "Also.docx");
        FaultEnv env;
        std::vector<fs::path> kept;
        for (const char* text : {"first try", "second try"}) {
            if (closed_folder) env.fail(FaultOp::CreateNew, EACCES);
            env.fail(FaultOp::Write, EIO, 2);
            auto file_to_save = UserFile::replace(env, file, UserFileAccess::Shared, "document");
            ASSERT_TRUE(file_to_save);
            ASSERT_TRUE(file_to_save->write(bytes_of(text)));
            auto failed = file_to_save->commit();
            ASSERT_FALSE(failed);
            ASSERT_TRUE(file_to_save->kept_copy());
            const fs::path copy = *file_to_save->kept_copy();
            EXPECT_EQ(read_file(copy), text);
            EXPECT_EQ(copy.parent_path() == dir.path(), !closed_folder) << copy;
            EXPECT_NE(failed.error().message.find(copy.string()), std::string::npos);
            kept.push_back(copy);
        }
        for (const fs::path& copy : kept) EXPECT_TRUE(fs::exists(copy)) << copy;

        // Another file's save leaves them; this file's removes them, with their work folders.
        write_plain(dir / "Other.docx", "other");
        ASSERT_TRUE(save(dir / "Other.docx", "saved", UserFileAccess::Shared, env));
        for (const fs::path& copy : kept) EXPECT_TRUE(fs::exists(copy)) << copy;
        if (closed_folder) env.fail(FaultOp::CreateNew, EACCES);
        ASSERT_TRUE(save(file, "third try", UserFileAccess::Shared, env));
        EXPECT_EQ(read_file(file), "third try");
        for (const fs::path& copy : kept) {
            EXPECT_FALSE(fs::exists(copy)) << copy;
            if (closed_folder) {
                EXPECT_FALSE(fs::exists(copy.parent_path())) << copy;
            }
        }
        for (const std::string& name : file_names(dir.path()))
            EXPECT_FALSE(name.starts_with(".fennu-")) << name;
    }
}

TEST(UserFile, AReplacedFileKeepsItsAccessList) {
    TempDir dir;
    write_plain(dir / "Report.docx", "old", 0640);
    const auto acl = acl_with_nobody();
    if (::setxattr((dir / "Report.docx").c_str(), "system.posix_acl_access", acl.data(), acl.size(),
                   0) != 0)
        GTEST_SKIP() << "no access lists here: " << std::strerror(errno);
    ASSERT_TRUE(save(dir / "Report.docx", "new"));
    std::vector<uint8_t> kept(256);
    const ssize_t n = ::getxattr((dir / "Report.docx").c_str(), "system.posix_acl_access",
                                 kept.data(), kept.size());
    ASSERT_GT(n, 0) << std::strerror(errno);
    kept.resize(static_cast<std::size_t>(n));
    EXPECT_EQ(kept, acl);
    EXPECT_EQ(read_file(dir / "Report.docx"), "new");

    // A secret never takes it.
    ASSERT_TRUE(save(dir / "Report.docx", "secret", UserFileAccess::Private));
    EXPECT_LT(::getxattr((dir / "Report.docx").c_str(), "system.posix_acl_access", nullptr, 0), 0);
}

TEST(UserFile, AnUncommittedWriteLeavesTheFolderAsItWas) {
    TempDir dir;
    write_plain(dir / "Report.docx", "old");
    write_plain(dir / "Report.docx.new", "theirs");
    {
        auto file =
            UserFile::replace(Env::real(), dir / "Report.docx", UserFileAccess::Shared, "document");
        ASSERT_TRUE(file);
        EXPECT_EQ(file->path().parent_path(), dir.path());
        EXPECT_EQ(file->path().filename().string().substr(0, 7), ".fennu-");
        ASSERT_TRUE(file->write(bytes_of("half")));
    }
    EXPECT_EQ(read_file(dir / "Report.docx"), "old");
    EXPECT_EQ(file_names(dir.path()), (std::vector<std::string>{"Report.docx", "Report.docx.new"}));

    // A folder in the way is refused before anything is made.
    fs::create_directory(dir / "Folder.docx");
    auto refused = save(dir / "Folder.docx", "x");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().os_error, EISDIR);
    EXPECT_EQ(file_names(dir.path()),
              (std::vector<std::string>{"Folder.docx", "Report.docx", "Report.docx.new"}));
}

TEST(RenameNoReplace, NeverReplacesAnExistingName) {
    TempDir dir;
    write_plain(dir / "a", "a");
    write_plain(dir / "b", "b");
    auto refused = rename_no_replace(dir / "a", dir / "b");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().os_error, EEXIST);
    EXPECT_EQ(read_file(dir / "b"), "b");
    ASSERT_TRUE(rename_no_replace(dir / "a", dir / "c"));
    EXPECT_EQ(file_names(dir.path()), (std::vector<std::string>{"b", "c"}));
}

TEST(OsErrorText, IsEnglishWhateverTheLocale) {
    // The toolkit sets the user's locale at start, as here.
    const std::string old = ::setlocale(LC_ALL, nullptr);
    if (!::setlocale(LC_ALL, "de_DE.utf8")) GTEST_SKIP() << "no German locale to try";
    const bool translated = std::string(std::strerror(EACCES)) != "Permission denied";
    EXPECT_EQ(os_error_text(EACCES), "Permission denied");
    EXPECT_EQ(IoError::from_errno(ENOENT, "open").message,
              "open: No such file or directory (os error 2)");
    ::setlocale(LC_ALL, old.c_str());
    if (!translated) GTEST_SKIP() << "the C library has no German messages";
}

}  // namespace
}  // namespace fennu::base
