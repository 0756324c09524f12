/*
 * Covers an import in its two steps. read_document turns a path or an open descriptor into an
 * ImportedDocument or an ImportSkip, and store_document turns the document into a memory with
 * passages, an audit event and, where one is kept, a copy of the file. The reading tests use a
 * temporary folder with a fake extractor; the storing tests add a library and a fixed clock. A
 * file that cannot be imported is a skip inside a successful result, while an error stands for
 * failures such as a missing path. Storing consumes the document, so each store needs a new one.
 */
#include "fennu/core/document_import.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <utime.h>

#include <filesystem>
#include <optional>
#include <variant>

#include "asset_fixtures.hpp"
#include "fennu/base/log.hpp"
#include "fennu/base/sha256.hpp"
#include "fennu/base/utf8.hpp"
#include "fennu/core/stored_file.hpp"
#include "freed_memory.hpp"
#include "import_fakes.hpp"
#include "ingest/text_decoding.hpp"
#include "test_support.hpp"

namespace fennu::core {

using base::FixedClock;
using base::SecretBuffer;
using base::sha256_hex;
using base::system_random;
namespace log = base::log;
namespace utf8 = base::utf8;

namespace {

namespace fs = std::filesystem;
using namespace testing;
using namespace base::testing;
using namespace std::string_literals;

// Only the leading signature is real in each of these; the words after it are filler. The picture
// and PDF tests rest on those first bytes, and the differing contents also give differing hashes.
const std::string kJpeg = "\xff\xd8\xff\xe0 a small jpeg"s;
const std::string kPng = "\x89PNG\r\n\x1a\n a small png"s;
const std::string kPdf = "%PDF-1.7\n a pdf"s;

struct ImportDir {
    TempDir dir;
    FakeExtractor extractor;

    fs::path file(const std::string& name, std::string_view content) {
        const fs::path path = dir / name;
        write_file(path, bytes_of(content));
        return path;
    }

    DocumentRead read(const fs::path& path) {
        auto r = read_document(path, extractor);
        // Throws on an error so that a test can use the result directly. A skip is still returned
        // here, while imported() throws on that as well.
        if (!r) throw std::runtime_error(r.error().debug());
        return std::move(*r);
    }

    ImportedDocument imported(const std::string& name, std::string_view content) {
        auto r = read(file(name, content));
        if (!std::holds_alternative<ImportedDocument>(r))
            throw std::runtime_error(name + " was skipped");
        return std::move(std::get<ImportedDocument>(r));
    }
};

std::optional<std::string> body_of(const ImportedDocument& doc) {
    if (!doc.body) return std::nullopt;
    return std::string(doc.body->view());
}

SecretBuffer text_buffer(std::string_view text) {
    SecretBuffer buffer;
    buffer.append(text);
    return buffer;
}

std::optional<ImportSkip> skip_of(const DocumentRead& r) {
    if (auto* s = std::get_if<ImportSkip>(&r)) return *s;
    return std::nullopt;
}

TEST(ReadDocument, SkipsWhatCannotBeImported) {
    struct Case {
        const char* name;
        std::string content;
        ImportSkip skip;
    };
    // Only gz counts in archive.tar.gz, .bashrc and README have no extension, and "report." has an
    // empty one. The s suffix keeps the bytes after an embedded NUL, which a plain literal would
    // lose on conversion to std::string. The bytes c2 a0 are a no-break space, so blank.md counts
    // as empty, as does HTML whose only words sit in a script.
    const Case cases[] = {
        {"archive.tar.gz", "gz", ImportSkip::Unsupported},
        {".bashrc", "export A=1", ImportSkip::Unsupported},
        {"README", "read me", ImportSkip::Unsupported},
        {"report.", "a report", ImportSkip::Unsupported},
        {"old.doc", "words", ImportSkip::Unsupported},
        {"empty.md", "", ImportSkip::Empty},
        {"blank.md", "  \n\n \t\r\n\xc2\xa0", ImportSkip::Empty},
        {"binary.md", "a\0b"s, ImportSkip::NotText},
        {"script.html", "<script>let a = 1;</script>  <p> </p>", ImportSkip::Empty},
        {"nul.htm", "<p>a\0b</p>"s, ImportSkip::NotText},
        {"text.png", "not a picture at all", ImportSkip::WrongContent},
        {"letter.docx", kPdf, ImportSkip::WrongContent},
        {"short.pdf", "%PD", ImportSkip::WrongContent},
    };
    ImportDir d;
    for (const Case& c : cases) {
        EXPECT_EQ(skip_of(d.read(d.file(c.name, c.content))), c.skip) << c.name;
    }
    // No text extraction was asked for: letter.docx and short.pdf are refused on their first
    // bytes, before the extractor is called for text.
    EXPECT_EQ(d.extractor.text_calls, 0);

    // Only a regular file: a link is not followed, and a FIFO is refused without waiting.
    fs::create_directory(d.dir / "folder.txt");
    fs::create_symlink(d.file("target.txt", "words"), d.dir / "link.txt");
    // Nothing opens this FIFO for writing, so an ordinary blocking open for reading would hang the
    // test.
    ASSERT_EQ(::mkfifo((d.dir / "pipe.txt").c_str(), 0600), 0);
    for (const char* name : {"folder.txt", "link.txt", "pipe.txt"})
        EXPECT_EQ(skip_of(d.read(d.dir / name)), ImportSkip::NotAFile) << name;

    auto missing = read_document(d.dir / "missing.txt", d.extractor);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().kind(), LibraryError::Kind::Io);
}

// A walk opens each file itself: the reader takes what it opened and only the name from the path.
TEST(ReadDocument, ReadsTheDescriptorItIsGivenUnderTheGivenName) {
    ImportDir d;
    const fs::path real = d.file("real.txt", "opened words");
    d.file("named.txt", "other words");
    auto open_at = [](const fs::path& p, int flags) {
        return base::UniqueFd(::open(p.c_str(), flags | O_CLOEXEC));
    };
    auto r = read_document(open_at(real, O_RDONLY), d.dir / "named.txt", d.extractor);
    ASSERT_TRUE(r);
    const auto& doc = std::get<ImportedDocument>(*r);
    EXPECT_EQ(body_of(doc), "opened words");
    EXPECT_EQ(doc.title, "named.txt");

    // f.txt was never created. The check for a regular file goes to the descriptor, so the result
    // is a skip and not an error about a missing file.
    auto folder =
        read_document(open_at(d.dir.path(), O_RDONLY | O_DIRECTORY), d.dir / "f.txt", d.extractor);
    ASSERT_TRUE(folder);
    EXPECT_EQ(skip_of(*folder), ImportSkip::NotAFile);
    // An empty descriptor is an error even though the path names a readable file: the reader does
    // not fall back to opening it.
    EXPECT_FALSE(read_document(base::UniqueFd(), real, d.extractor));
}

TEST(ReadDocument, ClassesByExtensionAndTypesPicturesByTheirBytes) {
    ImportDir d;
    // import_kind_for_extension knows TXT only as txt, so read_document has to lower-case the
    // extension before asking. The title keeps the name's own case.
    auto notes = d.imported("Notes.TXT", "hello\n");
    EXPECT_EQ(notes.kind, ImportKind::PlainText);
    EXPECT_EQ(notes.mime_type, "text/plain");
    EXPECT_EQ(body_of(notes), "hello\n");  // untrimmed
    EXPECT_EQ(notes.title, "Notes.TXT");
    EXPECT_FALSE(notes.source_bookmark);
    EXPECT_FALSE(notes.in_place);

    // A little-endian byte order mark and two 16-bit units: the text is decoded to UTF-8 and the
    // mark dropped, which leaves "Hi".
    auto utf16 = d.imported("wide.md", "\xff\xfeH\0i\0"s);
    EXPECT_EQ(body_of(utf16), "Hi");

    auto page = d.imported("page.XHTML", "<title>T</title><p>Some &amp; more</p>");
    EXPECT_EQ(page.kind, ImportKind::Html);
    EXPECT_EQ(page.mime_type, "text/html");
    ASSERT_TRUE(page.body);
    EXPECT_NE(page.body->view().find("Some & more"), std::string::npos);

    // The extractor keeps these facts for later reads, so they are still set for the PDF below and
    // make its empty taken_at a real check.
    d.extractor.photo = PhotoInfo{1'600'000'000'000, PhotoLocation{48.85, 2.35}};
    // The name says PNG but the bytes say JPEG, and the bytes decide the MIME type.
    auto photo = d.imported("photo.PNG", kJpeg);
    EXPECT_EQ(photo.kind, ImportKind::Image);
    EXPECT_EQ(photo.mime_type, "image/jpeg");
    EXPECT_FALSE(photo.body);
    EXPECT_EQ(photo.photo.taken_at, 1'600'000'000'000);
    EXPECT_EQ(std::string(photo.bytes.view()), kJpeg);

    auto pdf = d.imported("Paper.Pdf", kPdf);
    EXPECT_EQ(pdf.kind, ImportKind(platform::DocumentKind::Pdf));
    EXPECT_EQ(pdf.mime_type, "application/pdf");
    EXPECT_EQ(body_of(pdf), "extracted words");
    EXPECT_FALSE(pdf.photo.taken_at);  // photo facts are for pictures only
}

TEST(ReadDocument, ExtractionOutcomes) {
    ImportDir d;
    const fs::path pdf = d.file("scan.pdf", kPdf);

    d.extractor.text = " \n ";
    auto blank = d.read(pdf);
    ASSERT_TRUE(std::holds_alternative<ImportedDocument>(blank));
    EXPECT_FALSE(std::get<ImportedDocument>(blank).body);  // a scan without text still imports

    auto sink = std::make_shared<log::MemorySink>();
    std::optional<log::SinkScope> captured(std::in_place, sink);
    struct Case {
        DocumentError error;
        ImportSkip skip;
    };
    for (const Case& c : {Case{DocumentError::unsupported(), ImportSkip::Unsupported},
                          Case{DocumentError::too_large(), ImportSkip::TooLarge},
                          Case{DocumentError::damaged(), ImportSkip::ExtractionFailed},
                          Case{DocumentError::timed_out(), ImportSkip::ExtractionInterrupted},
                          Case{DocumentError::failed("boom"), ImportSkip::ExtractionInterrupted}}) {
        d.extractor.text = std::unexpected(c.error);
        EXPECT_EQ(skip_of(d.read(pdf)), c.skip) << c.error.message();
    }
    captured.reset();

    const auto lines = sink->lines();
    ASSERT_EQ(lines.size(), 3u);  // only the failures are logged
    // Five errors give three lines: damaged, timed out and failed. Unsupported and too large are
    // skipped without a line, so lines[2] belongs to the last case, "boom".
    EXPECT_EQ(lines[2].target, "fennu_core::ingest");
    EXPECT_EQ(lines[2].message, "could not read a document");
    ASSERT_EQ(lines[2].fields.size(), 1u);
    EXPECT_EQ(lines[2].fields[0].value, "extraction failed: boom");
}

TEST(ReadDocument, SizeLimitsAndModificationTime) {
    ImportDir d;
    const fs::path at_limit = d.file("big.txt", std::string(kTextSizeLimit, 'a'));
    // The limit is inclusive: exactly kTextSizeLimit bytes are read, and one more is too large.
    EXPECT_FALSE(skip_of(d.read(at_limit)));
    const fs::path over = d.file("bigger.txt", std::string(kTextSizeLimit + 1, 'a'));
    EXPECT_EQ(skip_of(d.read(over)), ImportSkip::TooLarge);

    const fs::path old = d.file("old.txt", "old");
    // The second value is the modification time. Five seconds before 1970 must give no time at all
    // instead of a negative one.
    struct utimbuf times {
        0, -5
    };
    ASSERT_EQ(::utime(old.c_str(), &times), 0);
    EXPECT_FALSE(std::get<ImportedDocument>(d.read(old)).modified);
    times.modtime = 1'700'000'000;
    ASSERT_EQ(::utime(old.c_str(), &times), 0);
    EXPECT_EQ(std::get<ImportedDocument>(d.read(old)).modified, 1'700'000'000'000);

    // Nanoseconds are cut to whole milliseconds, not rounded: 1 s and 999,999,999 ns give 1000 +
    // 999 = 1999.
    EXPECT_EQ(modification_ms(1, 999'999'999), 1999);
    EXPECT_FALSE(modification_ms(-1, 0));
}

TEST(ImportNames, ExtensionsAndClasses) {
    struct Case {
        const char* name;
        std::optional<std::string> extension;
    };
    // A dot at the very start does not open an extension, but the second dot of "..foo" does. A
    // final dot gives an empty extension, which is not the same as none. Case is kept, and the
    // folder part is ignored.
    for (const Case& c : {Case{"a.b.c", "c"}, Case{".bashrc", std::nullopt},
                          Case{"README", std::nullopt}, Case{"..", std::nullopt},
                          Case{"report.", ""}, Case{"..foo", "foo"}, Case{"dir/x.Md", "Md"}}) {
        EXPECT_EQ(file_extension(c.name), c.extension) << c.name;
    }
    EXPECT_EQ(import_kind_for_extension("htm"), ImportKind::Html);
    EXPECT_EQ(import_kind_for_extension("clj"), ImportKind::PlainText);
    EXPECT_EQ(import_kind_for_extension("heif"), ImportKind::Image);
    EXPECT_EQ(import_kind_for_extension("key"), ImportKind(platform::DocumentKind::Key));
    EXPECT_FALSE(import_kind_for_extension("TXT"));  // callers lower-case first
    EXPECT_EQ(ImportKind(platform::DocumentKind::Docx).size_limit(), kDocumentSizeLimit);
    EXPECT_EQ(ImportKind(ImportKind::Image).size_limit(), kImageSizeLimit);
}

TEST(PlainTextForMime, OnlyHtmlIsConverted) {
    // The type is compared exactly: upper case, or no type at all, leaves the markup as it is.
    EXPECT_EQ(plain_text_for_mime("text/html", text_buffer("<b>bold</b> &lt;")).view(), "bold <");
    EXPECT_EQ(plain_text_for_mime("text/plain", text_buffer("<b>bold</b>")).view(), "<b>bold</b>");
    EXPECT_EQ(plain_text_for_mime("TEXT/HTML", text_buffer("<b>x</b>")).view(), "<b>x</b>");
    EXPECT_EQ(plain_text_for_mime(std::nullopt, text_buffer("<b>x</b>")).view(), "<b>x</b>");
}

// ---- storing ----

struct StoreFixture {
    // lib is opened from t, so t has to be declared first; it is then also destroyed after the
    // library.
    TestLibrary t;
    Library lib = t.open();
    ImportDir d;
    FixedClock clock{1'750'000'000'000};

    Result<StoreOutcome> store(ImportedDocument doc) {
        return store_document(lib, std::move(doc), system_random(), clock);
    }

    int64_t stored_copy(const std::string& id) {
        return count_rows(lib, "SELECT stored_copy FROM memories WHERE id = '" + id + "'");
    }

    std::vector<uint8_t> bookmark(const std::string& id) {
        auto stmt = lib.conn().prepare("SELECT source_bookmark FROM memories WHERE id = ?1");
        stmt->bind(1, id);
        if (!*stmt->step()) return {};
        auto b = stmt->column_blob(0);
        return {b.begin(), b.end()};
    }

    std::string original(const std::string& id) {
        auto file = open_memory_original(lib, id);
        if (!file || !*file) return "<none>";
        auto all = std::move(**file).read_all();
        return all ? std::string(all->view()) : "<error>";
    }
};

TEST(StoreDocument, CreatesTheMemoryItsCopyAndPassages) {
    StoreFixture f;
    // The text has 2,002 characters. The paragraph break puts the cut at 1002, so the second
    // passage starts at 852 and its 1,150 characters fit in one window. With the title that makes
    // three rows.
    const std::string body = std::string(1000, 'a') + "\n\n" + std::string(1000, 'b');
    auto doc = f.d.imported("notes.txt", body);
    // Set by hand because the file's own time is the moment the test wrote it. created_at must
    // take this value, while captured_at and updated_at take the clock's.
    doc.modified = 1'600'000'000'000;
    auto r = f.store(std::move(doc));
    ASSERT_TRUE(r) << r.error().debug();
    ASSERT_EQ(r->kind, StoreOutcome::Kind::Created);
    const std::string id = r->memory_id;

    auto stmt = f.lib.conn().prepare(
        "SELECT source_type, title, mime_type, content_hash, byte_size, created_at, captured_at,"
        " updated_at, stored_copy, source_path IS NULL AND application IS NULL FROM memories"
        " WHERE id = ?1");
    stmt->bind(1, id);
    ASSERT_TRUE(*stmt->step());
    EXPECT_EQ(stmt->column_text(0), "document");
    EXPECT_EQ(stmt->column_text(1), "notes.txt");
    EXPECT_EQ(stmt->column_text(2), "text/plain");
    EXPECT_EQ(stmt->column_text(3), sha256_hex(bytes_of(body)));
    EXPECT_EQ(stmt->column_int64(4), static_cast<int64_t>(body.size()));
    EXPECT_EQ(stmt->column_int64(5), 1'600'000'000'000);
    EXPECT_EQ(stmt->column_int64(6), 1'750'000'000'000);
    EXPECT_EQ(stmt->column_int64(7), 1'750'000'000'000);
    EXPECT_EQ(stmt->column_int64(8), 1);
    EXPECT_EQ(stmt->column_int64(9), 1);

    const auto chunks = chunk_rows(f.lib, id);
    ASSERT_EQ(chunks.size(), 3u);
    EXPECT_EQ(chunks[0], (ChunkRow{"title", 0, "notes.txt", {}, {}}));
    EXPECT_EQ(chunks[1].kind, "body");
    EXPECT_EQ(chunks[1].ordinal, 0);
    EXPECT_EQ(chunks[1].text, std::string(1000, 'a'));
    EXPECT_EQ(chunks[2].ordinal, 1);

    EXPECT_EQ(f.original(id), body);
    EXPECT_EQ(count_rows(f.lib,
                         "SELECT count(*) FROM audit_events WHERE event = "
                         "'memory_created' AND at = 1750000000000 AND memory_id = '" +
                             id + "'"),
              1);
}

TEST(StoreDocument, SameBytesTwiceIsADuplicateWithTheNewestBookmark) {
    StoreFixture f;
    auto first = f.d.imported("a.md", "same words");
    first.source_bookmark = bytes_of("bookmark one");
    auto created = f.store(std::move(first));
    ASSERT_TRUE(created);

    // Only the name and the bookmark differ: a duplicate is recognised by its content alone.
    auto second = f.d.imported("b.md", "same words");
    second.source_bookmark = bytes_of("bookmark two");
    auto dup = f.store(std::move(second));
    ASSERT_TRUE(dup);
    EXPECT_EQ(*dup, StoreOutcome::duplicate(created->memory_id));
    EXPECT_EQ(f.bookmark(created->memory_id), bytes_of("bookmark two"));
    EXPECT_EQ(count_rows(f.lib, "SELECT count(*) FROM memories"), 1);
    EXPECT_EQ(count_rows(f.lib, "SELECT count(*) FROM assets"), 1);
    // The first import's title and passages stay.
    EXPECT_EQ(chunk_rows(f.lib, created->memory_id)[0].text, "a.md");
}

TEST(StoreDocument, InPlaceOriginalsGetTheirCopyOnlyWhenAskedWithout) {
    StoreFixture f;
    auto doc = [&](bool in_place) {
        auto d = f.d.imported("photo.png", kPng);
        d.source_bookmark = bytes_of("mark");
        d.in_place = in_place;
        return d;
    };
    auto first = f.store(doc(true));
    ASSERT_TRUE(first);
    const std::string id = first->memory_id;
    EXPECT_EQ(f.stored_copy(id), 0);
    EXPECT_EQ(count_files(f.lib.assets().folder), 0u);
    EXPECT_EQ(f.bookmark(id), bytes_of("mark"));

    // A second import in place is a duplicate and must not create the copy that the first one left
    // out.
    ASSERT_TRUE(f.store(doc(true)));
    EXPECT_EQ(f.stored_copy(id), 0);
    EXPECT_EQ(count_files(f.lib.assets().folder), 0u);

    // The outcome is still a duplicate, but the existing memory gains its copy and stored_copy
    // turns from 0 to 1.
    auto copied = f.store(doc(false));
    ASSERT_TRUE(copied);
    EXPECT_EQ(copied->kind, StoreOutcome::Kind::Duplicate);
    EXPECT_EQ(f.stored_copy(id), 1);
    EXPECT_EQ(f.original(id), kPng);

    // In place without a bookmark has nothing to reach the file by: the copy is kept.
    auto loose = f.d.imported("loose.png", kJpeg);
    loose.in_place = true;
    auto r = f.store(std::move(loose));
    ASSERT_TRUE(r);
    EXPECT_EQ(f.stored_copy(r->memory_id), 1);
    EXPECT_EQ(f.original(r->memory_id), kJpeg);
}

TEST(StoreDocument, PhotoFactsAreFilledInOnlyWhenMissing) {
    StoreFixture f;
    auto read_taken_at = [&](const std::string& id) {
        return count_rows(f.lib,
                          "SELECT ifnull(taken_at, -1) FROM memories WHERE id = '" + id + "'");
    };
    auto with_facts = [&](std::string_view bytes, std::optional<int64_t> taken_at) {
        auto d = f.d.imported("p.png", bytes);
        d.photo.taken_at = taken_at;
        return d;
    };

    auto bare = f.store(with_facts(kPng, std::nullopt));
    ASSERT_TRUE(bare);
    EXPECT_EQ(read_taken_at(bare->memory_id), -1);
    // A duplicate may fill an empty taken_at, here with 111; further down, 333 does not displace
    // 222.
    ASSERT_TRUE(f.store(with_facts(kPng, 111)));
    EXPECT_EQ(read_taken_at(bare->memory_id), 111);

    auto dated = f.store(with_facts(kJpeg, 222));
    ASSERT_TRUE(dated);
    ASSERT_TRUE(f.store(with_facts(kJpeg, 333)));
    EXPECT_EQ(read_taken_at(dated->memory_id), 222);
    EXPECT_EQ(count_rows(f.lib, "SELECT source_type = 'image' FROM memories WHERE id = '" +
                                    dated->memory_id + "'"),
              1);
}

TEST(StoreDocument, AFailureInsideTheTransactionLeavesNothing) {
    StoreFixture f;
    // The fault hits an insert inside the store's transaction. A rollback takes back the rows, but
    // a file in the assets folder lies outside the database and has to be removed separately,
    // which is why the files are counted as well.
    fail_chunks_of_kind(f.lib, "body");
    auto r = f.store(f.d.imported("notes.txt", "some words"));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), LibraryError::Kind::Database);
    EXPECT_FALSE(f.lib.conn().in_transaction());
    EXPECT_EQ(count_rows(f.lib, "SELECT count(*) FROM memories"), 0);
    EXPECT_EQ(count_rows(f.lib, "SELECT count(*) FROM assets"), 0);
    EXPECT_EQ(count_rows(f.lib, "SELECT count(*) FROM chunks"), 0);
    // Only events tied to a memory are counted, so one about the library itself would not disturb
    // the check.
    EXPECT_EQ(count_rows(f.lib, "SELECT count(*) FROM audit_events WHERE memory_id IS NOT NULL"),
              0);
    EXPECT_EQ(count_files(f.lib.assets().folder), 0u);

    // The same file imports once the fault is gone.
    ASSERT_TRUE(f.lib.conn().execute_batch("DROP TRIGGER fail_chunk"));
    auto again = f.store(f.d.imported("notes.txt", "some words"));
    ASSERT_TRUE(again);
    // Created and not Duplicate: the failed attempt left no hash behind to match.
    EXPECT_EQ(again->kind, StoreOutcome::Kind::Created);
    EXPECT_EQ(count_files(f.lib.assets().folder), 1u);
}

TEST(StoreDocument, AFailedCopyForADuplicateLeavesNoFile) {
    StoreFixture f;
    auto doc = f.d.imported("photo.png", kPng);
    doc.source_bookmark = bytes_of("mark");
    doc.in_place = true;
    auto first = f.store(std::move(doc));
    ASSERT_TRUE(first);
    // The memory already exists without a copy, and this trigger breaks the insert of the asset
    // row. stored_copy must then stay 0, or the memory would claim a copy that does not exist.
    exec(f.lib,
         "CREATE TEMP TRIGGER fail_asset BEFORE INSERT ON assets BEGIN SELECT RAISE(ABORT, 'x'); "
         "END;");
    auto r = f.store(f.d.imported("photo.png", kPng));
    ASSERT_FALSE(r);
    EXPECT_EQ(f.stored_copy(first->memory_id), 0);
    EXPECT_EQ(count_files(f.lib.assets().folder), 0u);
}

TEST(StoreDocument, LeavesNoUnwipedCopyOfTheText) {
    // Long, and not all ASCII, so that every buffer on the way outgrows its first storage.
    const std::string secret = "Zq7-plaintext";
    std::string text;
    for (int i = 0; i < 400; ++i) text += secret + " d\u00e9j\u00e0 vu\n";
    std::string utf16 = "\xff\xfe";
    // Each character here fits one 16-bit unit, written low byte first to match the mark.
    // Characters above U+FFFF would need surrogate pairs, which this loop does not write.
    for (std::size_t pos = 0; pos < text.size();) {
        const char32_t c = utf8::next(text, pos);
        utf16 += {static_cast<char>(c & 0xff), static_cast<char>(c >> 8)};
    }
    StoreFixture f;
    // The bytes of paper.pdf do not hold the secret, so it enters that case through the extractor.
    f.d.extractor.text = text;
    const fs::path files[] = {
        f.d.file("notes.txt", text),
        f.d.file("wide.md", utf16),
        f.d.file("page.html", "<title>" + secret + "</title><p>" + text + "</p>"),
        f.d.file("paper.pdf", kPdf),
    };
    for (const fs::path& path : files) {
        // A new watch for each path spans both reading and storing, so a hit names the format
        // whose route left the text in freed memory.
        testing::FreedMemoryWatch watch(secret);
        auto read = f.d.read(path);
        ASSERT_TRUE(std::holds_alternative<ImportedDocument>(read)) << path;
        auto stored = f.store(std::move(std::get<ImportedDocument>(read)));
        ASSERT_TRUE(stored) << path;
        EXPECT_EQ(watch.hits(), 0u) << path;
        exec(f.lib, "DELETE FROM memories");
    }
}

TEST(FindMemoryByHash, FindsOnlyTheSameHash) {
    StoreFixture f;
    auto r = f.store(f.d.imported("a.txt", "alpha"));
    ASSERT_TRUE(r);
    auto found = find_memory_by_hash(f.lib, sha256_hex(bytes_of("alpha")));
    ASSERT_TRUE(found);
    EXPECT_EQ(*found, r->memory_id);
    // An unknown hash is a successful result that holds no id, not an error.
    auto none = find_memory_by_hash(f.lib, sha256_hex(bytes_of("beta")));
    ASSERT_TRUE(none);
    EXPECT_FALSE(*none);
}

}  // namespace
}  // namespace fennu::core
