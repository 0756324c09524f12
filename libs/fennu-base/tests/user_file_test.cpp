#include "fennu/base/user_file.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/xattr.h>

#include <cerrno>
#include <clocale>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "fennu/base/os_error_text.hpp"
#include "fennu/base/testing/files.hpp"

namespace fennu::base {
namespace {

namespace fs = std::filesystem;
using testing::bytes_of;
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
                                  UserFileAccess access = UserFileAccess::Shared) {
    auto file = UserFile::replace(Env::real(), target, access, "document");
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

// The kernel's form of an access list: the owner rw, one more user (nobody) r, the group r, the
// mask r and others nothing.
std::vector<uint8_t> acl_with_nobody() {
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
    entry(0x01, 6, 0xFFFFFFFF);  // owner
    entry(0x02, 4, 65534);       // user nobody
    entry(0x04, 4, 0xFFFFFFFF);  // group
    entry(0x10, 4, 0xFFFFFFFF);  // mask
    entry(0x20, 0, 0xFFFFFFFF);  // others
    return out;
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
