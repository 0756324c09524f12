/*
 * Checks bookmarks against real files in a temporary folder: a path is turned into bytes, the file
 * system is changed, and the bytes are resolved again through `access`. Requests to open or reveal
 * end in a recording launcher, so nothing reaches the desktop. Two error kinds are kept apart:
 * Gone when a bookmark no longer leads to its file, Refused when a path, a read or a request is
 * turned down. The message texts and the rule for web addresses are tested without the fixture.
 */
#include "fennu/platform/file_access.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "bookmark_format.hpp"
#include "fake_launcher.hpp"
#include "fennu/base/testing/files.hpp"

namespace fennu::platform {
namespace {

using base::testing::TempDir;
using testing::FakeLauncher;
namespace fs = std::filesystem;

void write_file(const fs::path& path, const std::string& text) {
    // The unnamed stream is destroyed at the end of the statement, which flushes and closes the
    // file before the next step looks at it.
    std::ofstream(path, std::ios::binary) << text;
}

std::string read_all(int fd) {
    std::string out;
    char buf[256];
    // The loop ends at 0, the end of the file, and also at -1, so a failed read shows up as
    // missing text.
    ssize_t n;
    while ((n = ::read(fd, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
    return out;
}

struct FileAccessTest : ::testing::Test {
    // The order of the members matters: `access` is built from `launcher` and `file` from `dir`,
    // and members are initialised as declared.
    TempDir dir;
    std::shared_ptr<FakeLauncher> launcher = std::make_shared<FakeLauncher>();
    LinuxFileAccess access{launcher};
    fs::path file = dir / "note.txt";

    Bookmark bookmark_of(const fs::path& path) {
        auto b = access.make_bookmark(path.string());
        // An ASSERT cannot be used in a function that returns a value, so a failure is noted here
        // and the test goes on with an empty bookmark.
        EXPECT_TRUE(b.has_value());
        return b.value_or(Bookmark{});
    }
};

TEST_F(FileAccessTest, BookmarkRoundTripReachesTheFile) {
    write_file(file, "hello");
    const Bookmark b = bookmark_of(file);

    EXPECT_TRUE(access.is_reachable(b));
    std::string seen;
    ASSERT_TRUE(access.with_path(b, [&](const std::string& p) { seen = p; }));
    // The bookmark gives back the canonical path, so the expected one is made canonical too in
    // case the temporary folder is reached through a link.
    EXPECT_EQ(seen, fs::canonical(file).string());

    auto fd = access.open_file(b);
    ASSERT_TRUE(fd.has_value());
    EXPECT_EQ(read_all(fd->get()), "hello");  // still readable after the call returned
    // The descriptor is read-only and closes on exec, so a program started later does not inherit
    // it.
    EXPECT_EQ(::fcntl(fd->get(), F_GETFL) & O_ACCMODE, O_RDONLY);
    EXPECT_TRUE(::fcntl(fd->get(), F_GETFD) & FD_CLOEXEC);

    ASSERT_TRUE(access.open_bookmarked(b));
    ASSERT_TRUE(access.reveal(b));
    ASSERT_EQ(launcher->opened.size(), 1u);
    EXPECT_EQ(launcher->opened[0], "file://" + fs::canonical(file).string());
    // Revealing hands over the same URI as opening, only through the other call.
    EXPECT_EQ(launcher->shown, launcher->opened);
}

TEST_F(FileAccessTest, RemovedOrReplacedFileIsGone) {
    for (bool replace : {false, true}) {
        SCOPED_TRACE(replace ? "replaced" : "removed");
        write_file(file, "first");
        const Bookmark b = bookmark_of(file);
        if (replace) {
            // A different file now stands at the same path: not what the user chose. The old
            // file stays linked elsewhere so the new one cannot be given its inode.
            fs::rename(file, dir / "held");
            write_file(file, "second");
        } else {
            fs::remove(file);
        }
        EXPECT_FALSE(access.is_reachable(b));
        EXPECT_EQ(access.reveal(b).error(), PlatformError::Kind::Gone);
        EXPECT_EQ(access.open_bookmarked(b).error(), PlatformError::Kind::Gone);
        EXPECT_EQ(access.open_file(b).error(), PlatformError::Kind::Gone);
        // The visitor must not run at all for a file that is gone.
        bool visited = false;
        EXPECT_EQ(access.with_path(b, [&](const std::string&) { visited = true; }).error(),
                  PlatformError::Kind::Gone);
        EXPECT_FALSE(visited);
        // The bookmark is checked before the launcher is asked, so nothing was handed over.
        EXPECT_TRUE(launcher->opened.empty());
        EXPECT_TRUE(launcher->shown.empty());
        // Clears the replacement after the second pass; after the first the file is already gone
        // and this does nothing.
        fs::remove(file);
    }
}

TEST_F(FileAccessTest, DamagedBookmarkBytesAreGone) {
    write_file(file, "x");
    const Bookmark good = bookmark_of(file);
    // The file stays in place throughout, so Gone comes from the bytes alone: one byte short, one
    // too many, a changed first byte, or none at all.
    Bookmark truncated(good.begin(), good.end() - 1);
    Bookmark longer = good;
    longer.push_back('x');
    Bookmark bad_magic = good;
    bad_magic[0] = 'X';
    for (const Bookmark& b : {Bookmark{}, truncated, longer, bad_magic}) {
        EXPECT_FALSE(access.is_reachable(b));
        EXPECT_EQ(access.open_file(b).error(), PlatformError::Kind::Gone);
    }
}

TEST_F(FileAccessTest, BookmarkOfALinkNamesItsTarget) {
    write_file(file, "x");
    fs::create_symlink(file, dir / "link");
    // The link is resolved when the bookmark is made, so removing the link afterwards does no
    // harm.
    const Bookmark b = bookmark_of(dir / "link");
    fs::remove(dir / "link");
    EXPECT_TRUE(access.is_reachable(b));
}

TEST_F(FileAccessTest, RefusedPaths) {
    // The byte 0xff never occurs in UTF-8. The file is really created under that name, so the
    // refusal is due to the name and not to a missing file.
    const std::string not_utf8 = (dir / "bad\xff").string();
    write_file(not_utf8, "x");
    EXPECT_EQ(access.make_bookmark(not_utf8).error(), PlatformError::Kind::Refused);
    EXPECT_EQ(access.open_path(not_utf8).error(), PlatformError::Kind::Refused);
    EXPECT_EQ(access.make_bookmark((dir / "missing").string()).error(),
              PlatformError::Kind::Refused);
    EXPECT_EQ(access.make_bookmark("").error(), PlatformError::Kind::Refused);
    EXPECT_TRUE(launcher->opened.empty());

    write_file(file, "x");
    ASSERT_TRUE(access.open_path(file.string()));
    // From here the launcher says no, and its answer comes back as Refused for a path and for a
    // bookmark alike, although the file is there.
    launcher->answer = false;
    EXPECT_EQ(access.open_path(file.string()).error(), PlatformError::Kind::Refused);
    EXPECT_EQ(access.open_bookmarked(bookmark_of(file)).error(), PlatformError::Kind::Refused);
}

// Being reachable and being readable are separate: these items can be bookmarked and found, and
// only opening their contents is refused.
TEST_F(FileAccessTest, WhatCannotBeReadIsRefused) {
    // A pipe would block a plain open for ever; a folder has no contents to read.
    ASSERT_EQ(::mkfifo((dir / "pipe").c_str(), 0600), 0);
    fs::create_directory(dir / "folder");
    for (const char* name : {"pipe", "folder"}) {
        SCOPED_TRACE(name);
        const Bookmark b = bookmark_of(dir / name);
        EXPECT_TRUE(access.is_reachable(b));
        EXPECT_EQ(access.open_file(b).error(), PlatformError::Kind::Refused);
    }
    if (::geteuid() == 0) return;  // root reads files whatever their mode
    write_file(file, "secret");
    // The bookmark is made while the file can still be read, so the refusal comes from the open
    // and not from making the bookmark.
    const Bookmark b = bookmark_of(file);
    fs::permissions(file, fs::perms::none);
    EXPECT_EQ(access.open_file(b).error(), PlatformError::Kind::Refused);
}

TEST(PlatformErrorTest, FileAccessMessages) {
    EXPECT_STREQ(PlatformError::text(PlatformError::Kind::Gone),
                 "the original file is no longer available");
    EXPECT_STREQ(PlatformError::text(PlatformError::Kind::Unsupported),
                 "not supported on this platform");
    EXPECT_STREQ(PlatformError::text(PlatformError::Kind::Refused),
                 "the system refused the request");
}

TEST(OpenWebUrlTest, OnlyWellFormedHttpsAddressesAreOpened) {
    struct Case {
        std::string url;
        bool opened;
    };
    const Case cases[] = {
        {"https://example.org/page?q=1", true},
        {"https://a", true},
        {"http://example.org", false},
        {"HTTPS://example.org", false},
        {"https:/", false},
        {"https://", false},
        {"file:///etc/passwd", false},
        {"https://exa mple.org", false},
        {std::string("https://example.org\0/x", 22), false},
        {"javascript:alert(1)", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        // A new launcher for each case, so the count is 0 or 1 and a refused address is seen never
        // to reach it.
        FakeLauncher launcher;
        EXPECT_EQ(open_web_url(c.url, launcher), c.opened);
        EXPECT_EQ(launcher.opened.size(), c.opened ? 1u : 0u);
    }
}

}  // namespace
}  // namespace fennu::platform
