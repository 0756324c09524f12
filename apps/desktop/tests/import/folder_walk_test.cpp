// The walk of a watched folder: what it takes, what it never enters, and that it never leaves
// the folder through a link.
#include "import/folder_walk.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include "fennu/base/testing/files.hpp"
#include "fennu/core/document_import.hpp"
#include "fennu/core/media_import.hpp"

namespace fennu::desktop::import {
namespace {

namespace fs = std::filesystem;

// A folder to walk, made inside a temporary directory rather than being it. Tests can then put a
// link or a moved folder beside the root, outside the walk but under the same temporary directory.
struct Tree {
    base::testing::TempDir dir;
    fs::path root = dir / "root";
    Tree() { fs::create_directories(root); }
    void write(const std::string& relative, std::string_view content = "words") {
        fs::create_directories((root / relative).parent_path());
        std::ofstream(root / relative) << content;
    }
    // Opens the root anew for each walk; the descriptor closes on return, so a test that opens
    // files afterwards needs its own.
    FolderWalk walk() {
        base::UniqueFd fd = open_root_folder(root.string());
        EXPECT_TRUE(fd);
        return walk_folder(fd.get(), root.string());
    }
    static std::vector<std::string> paths(const FolderWalk& w) {
        std::vector<std::string> out;
        for (const SeenFile& f : w.files) out.push_back(f.relative_path);
        // Sorted by bytes, so expected lists do not depend on directory order; capitals come
        // first, as with "Notes.TXT" before "page.html".
        std::ranges::sort(out);
        return out;
    }
};

// Case in the extension does not matter. Left out are hidden files, names with no extension or an
// empty one, unknown types, and a importable name inside a hidden folder.
TEST(FolderWalk, TakesImportableNamesOnly) {
    Tree t;
    for (const char* name : {"Notes.TXT", "photo.JpG", "song.mp3", "page.html", ".hidden.txt",
                             "README", "trailing.", "tool.exe", "sub/deep.md", ".git/config.txt"})
        t.write(name);
    EXPECT_EQ(Tree::paths(t.walk()),
              (std::vector<std::string>{"Notes.TXT", "page.html", "photo.JpG", "song.mp3",
                                        "sub/deep.md"}));
}

TEST(FolderWalk, NeverEntersPackagesOrGoesBelowTwelveLevels) {
    Tree t;
    t.write("Library.photoslibrary/a.jpg");
    t.write("Tool.APP/b.txt");
    t.write("plain.folder/c.txt");
    std::string deep;
    // Builds one nested chain with a file at each level: d1/at1.txt, then d1/d2/at2.txt, down to
    // at13.txt thirteen folders below the root.
    for (int level = 1; level <= 13; ++level) {
        deep += "d" + std::to_string(level) + "/";
        t.write(deep + "at" + std::to_string(level) + ".txt");
    }
    const FolderWalk w = t.walk();
    auto p = Tree::paths(w);
    EXPECT_TRUE(std::ranges::count(p, "plain.folder/c.txt"));
    // Matches the lower-case "library" inside "photoslibrary", so one path from that package would
    // fail this.
    EXPECT_FALSE(std::ranges::any_of(p, [](auto& s) { return s.find("library") != s.npos; }));
    EXPECT_FALSE(std::ranges::any_of(p, [](auto& s) { return s.starts_with("Tool"); }));
    // Level 12 is read, level 13 is not.
    EXPECT_TRUE(std::ranges::any_of(p, [](auto& s) { return s.ends_with("at12.txt"); }));
    EXPECT_FALSE(std::ranges::any_of(p, [](auto& s) { return s.ends_with("at13.txt"); }));
    // The empty string is the root's own relative path. The root counts as completely read even
    // though packages were passed over and the chain was cut off further down.
    EXPECT_TRUE(w.complete.contains(""));
}

TEST(FolderWalk, LinksAreNeverFollowed) {
    Tree t;
    base::testing::TempDir outside;
    std::ofstream(outside / "secret.txt") << "secret";
    fs::create_directories(outside / "folder");
    std::ofstream(outside / "folder/inner.txt") << "secret";
    fs::create_symlink(outside / "secret.txt", t.root / "link.txt");
    fs::create_directory_symlink(outside / "folder", t.root / "linked");
    t.write("real.txt");
    EXPECT_EQ(Tree::paths(t.walk()), std::vector<std::string>{"real.txt"});

    // The watched folder itself swapped for a link is not opened.
    fs::create_directory_symlink(t.root, t.dir / "alias");
    EXPECT_FALSE(open_root_folder((t.dir / "alias").string()));
}

TEST(FolderWalk, AFileSwappedAfterTheWalkIsNotOpened) {
    Tree t;
    base::testing::TempDir outside;
    std::ofstream(outside / "secret.txt") << "secret";
    t.write("sub/a.txt");
    t.write("b.txt");
    t.write("c.txt");
    const FolderWalk w = t.walk();
    base::UniqueFd root = open_root_folder(t.root.string());
    // Returns a copy of the walk's record for a path. The path must be one the walk found, since
    // the search result is dereferenced unchecked.
    auto seen = [&](std::string_view rel) {
        return *std::ranges::find(w.files, rel, &SeenFile::relative_path);
    };
    // Shows that an untouched file does open, so the refusals below come from the swaps.
    EXPECT_TRUE(open_seen_file(root.get(), seen("c.txt")));

    // A link in the file's place, another file in its place, a link in its folder's place.
    fs::remove(t.root / "b.txt");
    fs::create_symlink(outside / "secret.txt", t.root / "b.txt");
    EXPECT_FALSE(open_seen_file(root.get(), seen("b.txt")));
    std::ofstream(t.root / "c.new") << "another file";  // made first: it cannot reuse the inode
    fs::rename(t.root / "c.new", t.root / "c.txt");
    EXPECT_FALSE(open_seen_file(root.get(), seen("c.txt")));
    // The file itself is unchanged here and still reachable under its old path; only its folder
    // has become a link. Comparing the file's identity alone would let it through.
    fs::rename(t.root / "sub", t.dir / "moved");
    fs::create_directory_symlink(t.dir / "moved", t.root / "sub");
    EXPECT_FALSE(open_seen_file(root.get(), seen("sub/a.txt")));
}

TEST(FolderWalk, EveryImportableExtensionHasAReader) {
    // Adding or removing an extension means changing this number too.
    ASSERT_EQ(importable_extensions().size(), 83u);
    for (std::string_view ext : importable_extensions()) {
        // Either a document reader or a media reader will do. The media lookup takes a path, hence
        // the made-up name "x." before the extension.
        const bool reader =
            core::import_kind_for_extension(ext).has_value() ||
            core::media_kind_for_path("x." + std::string(ext)) != core::MediaKind::Neither;
        EXPECT_TRUE(reader) << ext;
    }
    // Only the part after the last dot counts, in lower case. A leading dot starts a hidden name,
    // not an extension, and bytes that are not UTF-8 give none.
    EXPECT_EQ(name_extension("archive.tar.GZ"), "gz");
    EXPECT_EQ(name_extension(".bashrc"), std::nullopt);
    EXPECT_EQ(name_extension("bad.\xff"), std::nullopt);
}

}  // namespace
}  // namespace fennu::desktop::import
