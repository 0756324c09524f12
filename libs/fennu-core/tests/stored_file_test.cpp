/*
 * Checks how the original file of a memory is opened, read and written out in each form it can
 * have: sealed as a whole (RCA1), sealed in chunks (RCA2), a plain file reached through a
 * bookmark, or bytes already in memory. The fixture stores content in one of these forms and opens
 * it as a StoredFile, which tests then read by offset, in sequence or whole, or write to a
 * descriptor. Many tests change the file on disk at a known offset, before or after opening, to
 * see where damage is noticed. The last tests cover helpers that work on bytes alone.
 */
#include "fennu/core/stored_file.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>

#include "asset_fixtures.hpp"
#include "fennu/base/sha256.hpp"
#include "fennu/core/image_sniff.hpp"
#include "fennu/core/library.hpp"
#include "ingest/text_decoding.hpp"
#include "test_support.hpp"

namespace fennu::core {

using base::BookmarkOpener;
using base::IoError;
using base::IoKind;
using base::SecretBuffer;
using base::sha256_hex;

namespace {

namespace fs = std::filesystem;
using namespace testing;
using namespace base::testing;
using K = LibraryError::Kind;
using namespace std::string_literals;
using namespace std::string_view_literals;

// One mebibyte, the plaintext held by a full RCA2 chunk; sizes such as C + 3 make a file end in a
// short second chunk.
constexpr uint64_t C = 1u << 20;

std::vector<uint8_t> bytes(std::string_view s) {
    return {s.begin(), s.end()};
}

// Opens the path held in the bookmark bytes, or fails as told.
class FakeOpener final : public BookmarkOpener {
  public:
    bool refuse = false;
    std::expected<int, IoError> open(std::span<const uint8_t> bookmark) override {
        if (refuse) return std::unexpected(IoError::from_errno(EACCES));
        const std::string path(bookmark.begin(), bookmark.end());
        const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) return std::unexpected(IoError::from_errno(errno));
        // The descriptor is handed over open; the opener keeps no record of it and does not close
        // it.
        return fd;
    }
};

// Ignores its input and gives fixed bytes, so a test can tell a converted picture from one passed
// through, and the call count shows whether it was asked at all.
class FakeConverter final : public ImageConverter {
  public:
    bool succeed = true;
    int calls = 0;
    std::optional<std::vector<uint8_t>> convert(std::span<const uint8_t>) override {
        ++calls;
        if (!succeed) return std::nullopt;
        return bytes("\xff\xd8\xff converted");
    }
};

struct LibraryFixture {
    TestLibrary t;
    Library lib = t.open();
    // Borrowed: the library owns the opener, so this pointer must not be used once a test has put
    // another opener, or none, in its place.
    FakeOpener* opener = nullptr;

    LibraryFixture() {
        auto owned = std::make_unique<FakeOpener>();
        opener = owned.get();
        lib.set_bookmark_opener(std::move(owned));
    }

    // The ASSERT macros in these helpers return from the helper only; the test itself goes on
    // after a failure.
    void store_rca1(const std::string& memory, const std::vector<uint8_t>& content) {
        insert_memory(lib, memory, "image");
        auto p = store_asset(lib, memory, AssetRole::Original, content);
        ASSERT_TRUE(p);
        p->keep();
    }

    // The RCA2 writer takes a source file with its length and hash, so the content goes to disk
    // first. It adds no database row, so the asset row is inserted here by hand.
    void store_rca2(const std::string& memory, const std::vector<uint8_t>& content) {
        insert_memory(lib, memory, "audio");
        const fs::path source = t.dir / ("src-" + memory);
        write_file(source, content);
        auto asset =
            write_rca2_asset(lib.assets(), Rca2Source{source, content.size(), sha256_hex(content)});
        ASSERT_TRUE(asset);
        auto stmt = lib.conn().prepare(
            "INSERT INTO assets (id, memory_id, role, relative_path, wrapped_key, byte_size) "
            "VALUES (?1, ?2, 'original', ?3, ?4, ?5)");
        stmt->bind(1, asset->asset_id)
            .bind(2, memory)
            .bind(3, asset->relative_path)
            .bind_blob(4, asset->wrapped_key)
            .bind(5, static_cast<int64_t>(asset->byte_size));
        ASSERT_TRUE(stmt->run());
        // Kept only after the row that points to the file has been stored.
        asset->pending.keep();
    }

    // The file stays outside the asset folder. The memory's bookmark is simply the path as bytes,
    // which FakeOpener turns back into a path.
    fs::path plain_file(const std::string& name, const std::vector<uint8_t>& content) {
        const fs::path path = t.dir / name;
        write_file(path, content);
        insert_memory(lib, name, "document", false, bytes(path.string()));
        return path;
    }

    // Takes the first asset row, so the memory must have been stored with one of the two store
    // functions.
    fs::path asset_path(const std::string& memory) {
        return lib.assets().folder / asset_rows(lib, memory)[0].relative_path;
    }

    // Throws where a test would use ASSERT, because those macros cannot return a value. A failure
    // to open and a memory without an original are told apart in the message.
    StoredFile open(const std::string& memory) {
        auto file = open_memory_original(lib, memory);
        if (!file) throw std::runtime_error(file.error().debug());
        if (!*file) throw std::runtime_error("no original");
        return std::move(**file);
    }
};

TEST(OpenMemoryOriginal, PicksTheFormOfEachOriginal) {
    LibraryFixture f;
    const auto content = pattern(3000, 1);
    f.store_rca1("sealed", content);
    f.store_rca2("chunked", content);
    f.plain_file("plain", content);

    struct Case {
        const char* memory;
        std::size_t variant;
    };
    // The numbers are positions in the content variant: 0 sealed, 2 chunked, 3 plain. Reordering
    // its alternatives breaks this check.
    for (const Case& c : {Case{"sealed", 0}, Case{"chunked", 2}, Case{"plain", 3}}) {
        StoredFile file = f.open(c.memory);
        EXPECT_EQ(file.content().index(), c.variant) << c.memory;
        EXPECT_EQ(file.length(), content.size()) << c.memory;
        // Reading everything uses the file up, so its form and length are checked before this.
        auto all = std::move(file).read_all();
        ASSERT_TRUE(all) << c.memory;
        EXPECT_TRUE(all->equals(content)) << c.memory;
    }
}

TEST(OpenMemoryOriginal, NothingToOpenIsNotAnError) {
    LibraryFixture f;
    insert_memory(f.lib, "no-asset", "image");
    insert_memory(f.lib, "in-place-no-bookmark", "document", false);
    f.plain_file("no-hook", pattern(10));
    for (const char* memory : {"no-such-memory", "no-asset", "in-place-no-bookmark"}) {
        auto r = open_memory_original(f.lib, memory);
        // The outer result succeeds and the optional inside is empty. Callers have to test both,
        // since a true result alone does not mean there is a file.
        ASSERT_TRUE(r) << memory;
        EXPECT_FALSE(*r) << memory;
    }
    // This memory has a bookmark and its file exists, so the missing opener is the sole reason for
    // getting nothing.
    f.lib.set_bookmark_opener(nullptr);
    auto r = open_memory_original(f.lib, "no-hook");
    ASSERT_TRUE(r);
    EXPECT_FALSE(*r);
}

TEST(OpenMemoryOriginal, FailuresByKind) {
    LibraryFixture f;
    f.store_rca1("bad-magic", pattern(10));
    f.store_rca1("short-rca1", pattern(10));
    f.store_rca1("too-short", pattern(10));
    f.store_rca1("missing", pattern(10));
    f.plain_file("refused", pattern(10));
    // Files that open well but are not as long as their rows record.
    f.store_rca1("rca1-size", pattern(10));
    f.store_rca2("rca2-size", pattern(10));
    // The files hold 10 bytes and the rows now say 11, so opening must compare the two and not
    // trust either alone.
    ASSERT_TRUE(f.lib.conn().execute_batch(
        "UPDATE assets SET byte_size = 11 WHERE memory_id IN ('rca1-size', 'rca2-size')"));
    // Long enough for a sealed file, so the magic is the only thing wrong with it.
    write_file(f.asset_path("bad-magic"),
               bytes("RCA3 and more than forty bytes of anything at all"));
    // The magic is right, but fewer than 40 bytes follow, and the 24-byte nonce and 16-byte tag
    // alone need that many.
    write_file(f.asset_path("short-rca1"), bytes("RCA1 thirty-nine bytes of body........"));
    write_file(f.asset_path("too-short"), bytes("RC"));
    fs::remove(f.asset_path("missing"));

    struct Case {
        const char* memory;
        K kind;
        int os_error;
    };
    // Set after the setup, which does not use the opener. It fails with EACCES, yet the table
    // expects ENOENT: a refused bookmark is reported like a file that is not there.
    f.opener->refuse = true;
    for (const Case& c :
         {Case{"bad-magic", K::AssetCorrupt, 0}, Case{"short-rca1", K::AssetCorrupt, 0},
          Case{"too-short", K::AssetCorrupt, 0}, Case{"missing", K::Io, ENOENT},
          Case{"refused", K::Io, ENOENT}, Case{"rca1-size", K::AssetCorrupt, 0},
          Case{"rca2-size", K::AssetCorrupt, 0}}) {
        auto r = open_memory_original(f.lib, c.memory);
        ASSERT_FALSE(r) << c.memory;
        EXPECT_EQ(r.error().kind(), c.kind) << c.memory;
        if (c.os_error) {
            EXPECT_EQ(r.error().io_cause()->os_error, c.os_error) << c.memory;
        }
    }
}

TEST(StoredFileRead, AtTheEndEveryFormGivesNothing) {
    LibraryFixture f;
    // Three bytes more than a chunk, so the chunked file ends inside its second chunk.
    const auto content = pattern(C + 3, 2);
    f.store_rca1("sealed", content);
    f.store_rca2("chunked", content);
    f.plain_file("plain", content);
    std::vector<StoredFile> files;
    for (const char* m : {"sealed", "chunked", "plain"}) files.push_back(f.open(m));
    files.emplace_back(StoredFile::InMemory{SecretBuffer(content)});
    for (auto& file : files) {
        std::array<uint8_t, 8> out{};
        // Offsets at the end, just past it and very far past it are a read of zero bytes, not an
        // error. The largest would show arithmetic that wraps round or loses high bits.
        for (uint64_t offset : {content.size(), content.size() + 1, uint64_t{1} << 62}) {
            auto n = file.read_at(offset, out);
            ASSERT_TRUE(n) << file.content().index();
            EXPECT_EQ(*n, 0u) << file.content().index();
        }
        // Two bytes are left for a buffer of eight: the count says 2, and the last byte of the
        // content lands in out[1].
        auto n = file.read_at(content.size() - 2, out);
        ASSERT_TRUE(n);
        EXPECT_EQ(*n, 2u);
        EXPECT_EQ(out[1], content.back());
    }
}

TEST(StoredFileRead, SealedDecryptsOnceAndKeepsItsFormOnError) {
    LibraryFixture f;
    const auto content = pattern(500, 3);
    f.store_rca1("m", content);
    const fs::path path = f.asset_path("m");
    const auto stored = read_file(path);

    StoredFile damaged = f.open("m");
    auto changed = stored;
    // Offset 100 lies in the encrypted content, which starts at 28 after the 4-byte magic and the
    // 24-byte nonce.
    changed[100] ^= 1;
    write_file(path, changed);
    std::array<uint8_t, 10> out{};
    auto r = damaged.read_at(0, out);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), K::AssetCorrupt);
    // A failed decryption must not replace the sealed form, or the second read below could not
    // start again from the file.
    EXPECT_TRUE(std::holds_alternative<StoredFile::Sealed>(damaged.content()));
    write_file(path, stored);  // the same open file sees the repair
    ASSERT_TRUE(damaged.read_at(0, out));

    StoredFile file = f.open("m");
    // The first successful read decrypts the whole file and keeps the plaintext, so later reads no
    // longer depend on what is on disk.
    ASSERT_TRUE(file.read_at(0, out));
    EXPECT_TRUE(std::holds_alternative<StoredFile::InMemory>(file.content()));
    write_file(path, changed);  // no longer read
    auto n = file.read_at(490, out);
    ASSERT_TRUE(n);
    EXPECT_EQ(*n, 10u);
    EXPECT_TRUE(std::equal(out.begin(), out.end(), content.end() - 10));
}

TEST(StoredFileRead, PlainFileThatShrankGivesFewerBytesThenNothing) {
    LibraryFixture f;
    const auto content = pattern(100, 4);
    const fs::path path = f.plain_file("plain", content);
    StoredFile file = f.open("plain");
    fs::resize_file(path, 60);
    std::array<uint8_t, 20> out{};
    // From offset 50 only 10 of the 60 remaining bytes can be read, and offset 70 is past the new
    // end. The length stays at the 100 found on opening, so callers must go by the returned count.
    EXPECT_EQ(*file.read_at(50, out), 10u);
    EXPECT_EQ(*file.read_at(70, out), 0u);
    EXPECT_EQ(file.length(), 100u);
}

TEST(StoredFileRead, SequentialReadsAndTheirErrors) {
    LibraryFixture f;
    const auto content = pattern(2 * C + 5, 5);
    f.store_rca2("m", content);
    {
        StoredFile file = f.open("m");
        // One byte more than a chunk leaves the read position inside chunk 1, so the next read has
        // to go on from there and give the remaining C + 4 bytes.
        std::vector<uint8_t> head(C + 1);
        ASSERT_TRUE(file.read_exact(head));
        SecretBuffer rest;
        ASSERT_TRUE(file.read_to_end(rest));
        head.insert(head.end(), rest.data(), rest.data() + rest.size());
        EXPECT_EQ(head, content);
    }
    const fs::path path = f.asset_path("m");
    auto stored = read_file(path);
    // The file starts with 32 bytes of header, and each full chunk takes up C + 16 bytes. Skipping
    // both and 7 more lands inside the second chunk, so the first still decrypts.
    stored[32 + (C + 16) + 7] ^= 1;  // chunk 1
    write_file(path, stored);
    StoredFile file = f.open("m");
    SecretBuffer all;
    auto r = file.read_to_end(all);
    ASSERT_FALSE(r);
    // Sequential reads fail with an IoError, not a LibraryError, so damage shows as InvalidData
    // with a fixed message.
    EXPECT_EQ(r.error().kind, IoKind::InvalidData);
    EXPECT_EQ(r.error().message, "a stored file is damaged or was modified");
}

TEST(StoredFileRead, ReadAllLimit) {
    LibraryFixture f;
    const fs::path at_limit = f.plain_file("at-limit", {});
    // Growing an empty file this way gives 64 MiB of zeros without writing them out. Exactly 64
    // MiB is still accepted; one byte more is refused.
    fs::resize_file(at_limit, 64u << 20);
    auto all = f.open("at-limit").read_all();
    ASSERT_TRUE(all) << all.error().debug();
    EXPECT_EQ(all->size(), 64u << 20);

    const fs::path over = f.plain_file("over", {});
    fs::resize_file(over, (64u << 20) + 1);
    auto too_large = f.open("over").read_all();
    ASSERT_FALSE(too_large);
    EXPECT_EQ(too_large.error().kind(), K::AssetTooLarge);

    // A plain file that shrank before it was read whole is short: damaged.
    const fs::path shrinking = f.plain_file("shrinking", pattern(100));
    StoredFile file = f.open("shrinking");
    // The file was opened at 100 bytes. read_at would just give fewer, but read_all promises the
    // whole content, so a short file is an error.
    fs::resize_file(shrinking, 50);
    EXPECT_EQ(std::move(file).read_all().error().kind(), K::AssetCorrupt);
}

// The plaintext written into a new file through `buffer`; the buffer must be all zero after.
struct Written {
    Result<uint64_t> result;
    std::vector<uint8_t> bytes;
    bool buffer_wiped = false;
};
Written write_out(StoredFile file, const fs::path& path, std::size_t buffer_size) {
    // Tests write to the same path again and again, so what an earlier run left there is truncated
    // first.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) throw std::runtime_error("open " + path.string());
    SecretBuffer buffer(buffer_size);
    Written w{std::move(file).write_to(fd, buffer.span()), {}, false};
    ::close(fd);
    w.bytes = read_file(path);
    // Checked for failed writes too, since plaintext may have passed through the buffer before the
    // failure.
    w.buffer_wiped =
        std::all_of(buffer.data(), buffer.data() + buffer.size(), [](uint8_t b) { return b == 0; });
    return w;
}

// Every form writes exactly its plaintext, sealed files of every length around the pieces they
// are opened in included, through large and odd-sized buffers alike.
TEST(StoredFileWrite, EveryFormWritesItsWholePlaintext) {
    LibraryFixture f;
    // The size of the pieces in which a sealed file is decrypted. The sizes below cover an empty
    // file, one byte, both sides of a piece boundary, and several pieces with a rest.
    constexpr std::size_t P = 256u << 10;
    int n = 0;
    for (const std::size_t size :
         {std::size_t{0}, std::size_t{1}, P - 1, P, P + 1, 3 * P + 17, std::size_t{C + 3}}) {
        // The seed changes with each size, so the contents differ between cases.
        const auto content = pattern(size, static_cast<uint32_t>(10 + n));
        const std::string m = "sealed-" + std::to_string(n++);
        f.store_rca1(m, content);
        // 1000 does not divide a piece evenly: 262,144 bytes fill it 262 times and leave 144, so
        // the ends of pieces and buffers do not line up. The file is opened anew each time because
        // writing uses it up.
        for (const std::size_t buffer_size : {std::size_t{C}, std::size_t{1000}}) {
            auto w = write_out(f.open(m), f.t.dir / "out", buffer_size);
            ASSERT_TRUE(w.result) << size << ": " << w.result.error().debug();
            EXPECT_EQ(*w.result, size);
            EXPECT_TRUE(w.bytes == content) << size << " through " << buffer_size;
            EXPECT_TRUE(w.buffer_wiped) << size << " through " << buffer_size;
        }
    }
    const auto content = pattern(2 * C + 5, 6);
    f.store_rca2("chunked", content);
    f.plain_file("plain", content);
    std::vector<StoredFile> others;
    for (const char* m : {"chunked", "plain"}) others.push_back(f.open(m));
    others.emplace_back(StoredFile::InMemory{SecretBuffer(content)});
    for (auto& file : others) {
        // Read before the move, since the file must not be used afterwards.
        const auto form = file.content().index();
        auto w = write_out(std::move(file), f.t.dir / "out", C);
        ASSERT_TRUE(w.result) << form;
        EXPECT_EQ(*w.result, content.size()) << form;
        EXPECT_TRUE(w.bytes == content) << form;
        EXPECT_TRUE(w.buffer_wiped) << form;
    }
}

// A sealed file damaged, or changed in length after it was opened, fails only once its end is
// reached; what was written before is the caller's to throw away.
TEST(StoredFileWrite, ADamagedSealedFileFails) {
    LibraryFixture f;
    // Two full pieces make 524,288 bytes, so the remaining 75,712 form a shorter third piece.
    const auto content = pattern(600'000, 7);
    f.store_rca1("m", content);
    const fs::path path = f.asset_path("m");
    const auto stored = read_file(path);
    auto flipped = [&](std::size_t at) {
        auto changed = stored;
        changed[at] ^= 1;
        return changed;
    };
    auto grown = stored;
    grown.push_back(0);
    const std::vector<uint8_t> shrunk(stored.begin(), stored.end() - 1);
    struct Case {
        const char* name;
        std::vector<uint8_t> file;
    };
    // The stored file is magic, 24 bytes of nonce, content and 16 bytes of tag, 600,044 bytes in
    // all. Offset 38 is in the first piece, 17 from the end is the last content byte, and the last
    // byte belongs to the tag.
    for (const Case& c :
         {Case{"first piece", flipped(4 + 24 + 10)},
          Case{"last piece", flipped(stored.size() - 17)}, Case{"tag", flipped(stored.size() - 1)},
          Case{"nonce", flipped(4)}, Case{"grew", grown}, Case{"shrank", shrunk}}) {
        // Opened while the file is still intact, so a check at opening cannot catch the change and
        // the write itself has to.
        StoredFile file = f.open("m");
        write_file(path, c.file);
        auto w = write_out(std::move(file), f.t.dir / "out", C);
        ASSERT_FALSE(w.result) << c.name;
        EXPECT_EQ(w.result.error().kind(), K::AssetCorrupt) << c.name;
        EXPECT_TRUE(w.buffer_wiped) << c.name;
        // The next case opens the file again, which needs the original length and bytes back.
        write_file(path, stored);
    }
}

TEST(ReadVerifiedImage, ChecksTheHashAndConvertsWhatTheRuntimeCannotRead) {
    const auto png = bytes("\x89PNG\r\n\x1a\n rest of a picture");
    // The sv suffix keeps the length of the literal; as a plain C string it would end at the first
    // zero byte.
    const auto webp = bytes("RIFF\x10\0\0\0WEBPVP8 rest"sv);
    // Split in two because the f of ftyp is a hex digit and would otherwise be read as part of the
    // \x18 escape.
    const auto heic = bytes(
        "\0\0\0\x18"
        "ftypheic rest"sv);
    auto file_of = [](const std::vector<uint8_t>& b) {
        return StoredFile(StoredFile::InMemory{SecretBuffer(b)});
    };
    FakeConverter converter;

    auto same = read_verified_image(file_of(png), sha256_hex(png), &converter);
    ASSERT_TRUE(same);
    EXPECT_TRUE(same->equals(png));
    // A PNG goes through unchanged without the converter being asked, while WebP and HEIC below
    // come back converted.
    EXPECT_EQ(converter.calls, 0);

    // The hash belongs to another picture, so the bytes are reported as corrupt, even though they
    // are a well-formed start of a PNG.
    auto wrong = read_verified_image(file_of(png), sha256_hex(webp), &converter);
    ASSERT_FALSE(wrong);
    EXPECT_EQ(wrong.error().kind(), K::AssetCorrupt);

    for (const auto& picture : {webp, heic}) {
        auto converted = read_verified_image(file_of(picture), sha256_hex(picture), &converter);
        ASSERT_TRUE(converted);
        EXPECT_TRUE(converted->equals(bytes("\xff\xd8\xff converted")));
    }
    converter.succeed = false;
    // A converter that fails and having no converter at all must give the same error, so callers
    // need just one case for both.
    for (ImageConverter* c :
         {static_cast<ImageConverter*>(&converter), static_cast<ImageConverter*>(nullptr)}) {
        auto r = read_verified_image(file_of(webp), sha256_hex(webp), c);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().kind(), K::Embedding);
        EXPECT_EQ(r.error().embedding()->kind, EmbeddingError::Kind::Rejected);
        EXPECT_EQ(r.error().embedding()->detail, "image could not be converted");
    }
}

TEST(StoredBytes, SniffImageMime) {
    struct Case {
        std::string bytes;
        std::optional<std::string_view> mime;
    };
    // The signature has to be complete: seven of PNG's eight bytes do not match. RIFF and ftyp are
    // shared by other formats, so the four bytes at offset 8 decide; WAVE and avif are not
    // recognised. Strings with zero bytes are given an explicit length.
    for (const Case& c : std::vector<Case>{
             {"\x89PNG\r\n\x1a\n", "image/png"},
             {"\x89PNG\r\n\x1a", std::nullopt},
             {"\xff\xd8\xff", "image/jpeg"},
             {"GIF87a", "image/gif"},
             {"GIF89a...", "image/gif"},
             {"GIF88a", std::nullopt},
             {"RIFF\0\0\0\0WEBP"s, "image/webp"},
             {"RIFF\0\0\0\0WAVE"s, std::nullopt},
             {"BM", "image/bmp"},
             {std::string("\0\0\0\x18"
                          "ftypheic",
                          12),
              "image/heic"},
             {std::string("\0\0\0\x18"
                          "ftypmif1",
                          12),
              "image/heic"},
             {std::string("\0\0\0\x18"
                          "ftypavif",
                          12),
              std::nullopt},
             {"", std::nullopt},
         }) {
        EXPECT_EQ(sniff_image_mime(bytes(c.bytes)), c.mime) << c.bytes;
    }
}

TEST(StoredBytes, DecodeTextBytes) {
    struct Case {
        std::string bytes;
        std::optional<std::string> text;
    };
    // A byte order mark selects UTF-16 or is dropped for UTF-8; without one, a zero byte means the
    // data is not text. The pair D83D DE00 joins into U+1F600, while a lone surrogate becomes one
    // replacement character and the A after it is kept. The UTF-8 bytes ED A0 80 give three
    // replacements, because A0 cannot follow ED and each byte is then invalid alone.
    for (const Case& c : std::vector<Case>{
             {std::string("\xff\xfe\x41\x00", 4), "A"},
             {std::string("\xfe\xff\x00\x41\x00", 5), "A"},  // a last odd byte is ignored
             {"\xef\xbb\xbf\x41", "A"},
             {std::string("\x41\x00\x42", 3), std::nullopt},
             {"a\xffz", "a\xef\xbf\xbdz"},
             {"\xe2\x82", "\xef\xbf\xbd"},  // one invalid sequence, one replacement
             {"\xed\xa0\x80", "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},
             {std::string("\xff\xfe\x3d\xd8\x00\xde", 6), "\xf0\x9f\x98\x80"},
             {std::string("\xff\xfe\x00\xd8\x41\x00", 6),
              "\xef\xbf\xbd"
              "A"},
             {std::string("\xff\xfe\x00\xdc", 4), "\xef\xbf\xbd"},
             {"h\xc3\xa9llo", "h\xc3\xa9llo"},
             {"", ""},
         }) {
        const auto text = decode_text_bytes(bytes(c.bytes));
        EXPECT_EQ(text ? std::optional<std::string>(text->view()) : std::nullopt, c.text)
            << c.bytes;
    }
}

TEST(StoredBytes, WebpDimensions) {
    auto header = [](char kind, std::size_t size) {
        std::vector<uint8_t> b(size, 0);
        // Fifteen bytes reach up to "VP8"; the sixteenth, set next, names the kind of chunk. The
        // count is explicit because of the zeros inside, and size must be at least 16.
        std::memcpy(b.data(), "RIFF\0\0\0\0WEBPVP8", 15);
        b[15] = static_cast<uint8_t>(kind);
        return b;
    };
    // Lossy sizes are two little-endian 16-bit values of which 14 bits count: 0xc320 masked with
    // 0x3fff is 0x320, or 800, and the height 0x210 is 528.
    auto lossy = header(' ', 30);
    lossy[26] = 0x20;
    lossy[27] = 0xc3;  // 0x3 top bits are scale, masked away
    lossy[28] = 0x10;
    lossy[29] = 0x02;
    EXPECT_EQ(webp_dimensions(lossy), (std::pair<uint32_t, uint32_t>{0x320, 0x210}));
    // Lossless sizes are stored less one, so a header of zeros means 1 by 1, not an empty picture.
    EXPECT_EQ(webp_dimensions(header('L', 25)), (std::pair<uint32_t, uint32_t>{1, 1}));
    auto lossless = header('L', 25);
    // Width less one sits in the low 14 bits and height less one in the next 14, packed into the
    // four bytes from offset 21.
    const uint32_t b = (99u) | (49u << 14);
    for (int i = 0; i < 4; ++i) lossless[21 + i] = static_cast<uint8_t>(b >> (8 * i));
    EXPECT_EQ(webp_dimensions(lossless), (std::pair<uint32_t, uint32_t>{100, 50}));
    // The extended form stores each size less one in three little-endian bytes: width at 24 to 26,
    // height at 27 to 29. The height 01 00 01 is 65,537, so the result goes beyond 16 bits.
    auto extended = header('X', 30);
    extended[24] = 0xff;
    extended[25] = 0x0f;  // 4095 + 1
    extended[27] = 0x01;
    extended[28] = 0x00;
    extended[29] = 0x01;  // 65537 + 1
    EXPECT_EQ(webp_dimensions(extended), (std::pair<uint32_t, uint32_t>{4096, 65538}));
    // One byte short of the least length for each kind, 30 and 25, gives nothing instead of a read
    // past the end.
    EXPECT_EQ(webp_dimensions(header(' ', 29)), std::nullopt);
    EXPECT_EQ(webp_dimensions(header('L', 24)), std::nullopt);
    EXPECT_EQ(webp_dimensions(header('Y', 30)), std::nullopt);
    auto not_vp8 = header(' ', 30);
    not_vp8[12] = 'W';
    EXPECT_EQ(webp_dimensions(not_vp8), std::nullopt);
}

// The comparison is exact, so a difference in case alone keeps the first value. With nothing to
// compare against it is kept too, and an absent first value stays absent.
TEST(StoredBytes, DropIfSame) {
    EXPECT_EQ(drop_if_same("a", std::string("a")), std::nullopt);
    EXPECT_EQ(drop_if_same("a", std::string("A")), "a");
    EXPECT_EQ(drop_if_same("a", std::nullopt), "a");
    EXPECT_EQ(drop_if_same(std::nullopt, std::string("a")), std::nullopt);
}

}  // namespace
}  // namespace fennu::core
