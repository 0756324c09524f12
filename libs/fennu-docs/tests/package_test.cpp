/*
 * Tests the layer beneath the document writers: escaping text for XML, deciding whether text runs
 * right to left, and packing named parts into a ZIP archive. The archive tests write a package and
 * read it back with the test reader, which exposes the header fields as well as the data. Failures
 * come back as error values with a message, not as exceptions.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fixtures.hpp"
#include "package.hpp"
#include "zip_reader.hpp"

namespace fennu::docs {
namespace {

using testing::block;
using testing::read_zip;

TEST(XmlEscape, Table) {
    // Characters that XML cannot hold, such as NUL, form feed, U+FFFE and U+FFFF, are dropped,
    // while tab, line breaks, DEL and U+0085 are kept. A byte that is not valid UTF-8 is replaced
    // by U+FFFD instead. The explicit length of 5 keeps the NUL and the "x" after it in the input.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"a & b", "a &amp; b"},
        {"<>\"'&", "&lt;&gt;&quot;&apos;&amp;"},
        {"tab\there\nline\rret", "tab\there\nline\rret"},
        {std::string("nul\0x", 5) + "\x0c" + "ff", "nulxff"},
        {"keep \x7f and \xc2\x85", "keep \x7f and \xc2\x85"},
        {"no \xef\xbf\xbe or \xef\xbf\xbf", "no  or "},
        {"\xd7\xa9\xd7\x9c\xd7\x95\xd7\x9d \xf0\x9f\x98\x80",
         "\xd7\xa9\xd7\x9c\xd7\x95\xd7\x9d \xf0\x9f\x98\x80"},
        {"broken \xff utf-8", "broken \xef\xbf\xbd utf-8"},
        {"", ""},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(xml_escape(in), out) << in;
}

TEST(RightToLeft, FirstAlphabeticCharacterDecides) {
    // Digits, spaces and punctuation are skipped until a letter is found: "12 [3]" before a Hebrew
    // word gives true, before "Budget" false. Text without any letter counts as left to right.
    const std::vector<std::pair<std::string, bool>> cases = {
        {"Plain Latin", false},
        {"", false},
        {"12 [3] !? 2026", false},
        {"12 [3] Budget \u05ea\u05e7\u05e6\u05d9\u05d1", false},
        {"12 [3] \u05ea\u05e7\u05e6\u05d9\u05d1 Budget", true},
        {"(1) \u0645\u0631\u0627\u062c\u0639\u0629 and Latin", true},
        {"Latin then \u0645\u0631\u0627\u062c\u0639\u0629", false},
        {"\ufb1d\u05b4", true},    // Hebrew presentation form
        {"\ufef5", true},          // Arabic presentation form B
        {"\u00e9t\u00e9", false},  // Latin-1 letters
        {"\u0915\u093f", false},   // Devanagari
    };
    for (const auto& [text, rtl] : cases) EXPECT_EQ(is_right_to_left(text), rtl) << text;

    // A block is tested on its text runs only, citations skipped.
    EXPECT_TRUE(is_right_to_left(
        block(false, {"[1]", " 42 ", "\u05ea\u05e7\u05e6\u05d9\u05d1", " Latin"})));
    // The first letter is the "L" of the first text run, so the Hebrew in the later run changes
    // nothing.
    EXPECT_FALSE(is_right_to_left(block(true, {"[2]", "Latin", " \u05ea\u05e7"})));
    EXPECT_FALSE(is_right_to_left(block(true, {})));
}

TEST(ZipPackage, EveryEntryHasTheFixedHeaderFields) {
    // The parts cover well-compressed data, an entry without data and every byte value, so neither
    // a zero byte nor an empty part may upset the sizes.
    const std::vector<PackagePart> parts = {
        {"[Content_Types].xml", "<Types/>"},
        {"word/document.xml", std::string(5000, 'x') + "tail"},
        {"empty.bin", ""},
        {"bin/all-bytes",
         [] {
             std::string s;
             for (int i = 0; i < 256; ++i) s += static_cast<char>(i);
             return s;
         }()},
    };
    auto bytes = write_zip_package(parts);
    ASSERT_TRUE(bytes.has_value()) << bytes.error().message();
    auto archive = read_zip(*bytes);
    ASSERT_TRUE(archive.has_value()) << archive.error();
    EXPECT_EQ(archive->archive_comment_length, 0);
    // Entries must come back in the order given, as the loop pairs them with the parts by index.
    ASSERT_EQ(archive->entries.size(), parts.size());
    for (std::size_t i = 0; i < parts.size(); ++i) {
        const auto& e = archive->entries[i];
        SCOPED_TRACE(e.name);
        EXPECT_EQ(e.name, parts[i].name);
        EXPECT_EQ(e.data, parts[i].bytes);
        EXPECT_EQ(e.version_made_by, 0x0314);
        EXPECT_EQ(e.version_needed, 20);
        // No flags are set here because all these names are ASCII.
        EXPECT_EQ(e.flags, 0);
        // Method 8 is deflate, and it is used for the empty part too.
        EXPECT_EQ(e.method, 8);
        EXPECT_EQ(e.dos_time, 0);
        EXPECT_EQ(e.dos_date, 0x0021);
        EXPECT_EQ(e.external_attributes, 0x81A40000u);
        EXPECT_EQ(e.internal_attributes, 0);
        EXPECT_EQ(e.extra_length, 0);
        EXPECT_EQ(e.comment_length, 0);
        EXPECT_EQ(e.disk_start, 0);
    }
    // The long run of one byte really is compressed.
    EXPECT_LT(archive->entries[1].compressed_size, 200u);
    // Same input, same bytes.
    EXPECT_EQ(write_zip_package(parts), bytes);
}

TEST(ZipPackage, NonAsciiNamesAreMarkedUtf8) {
    const std::vector<PackagePart> parts = {{"caf\u00e9.txt", "x"}, {"plain.txt", "y"}};
    auto bytes = write_zip_package(parts);
    ASSERT_TRUE(bytes.has_value());
    auto archive = read_zip(*bytes);
    ASSERT_TRUE(archive.has_value()) << archive.error();
    // Bit 11 tells readers that the name is UTF-8. It is set per entry, so the ASCII name beside
    // it stays unmarked.
    EXPECT_EQ(archive->entries[0].flags, 1 << 11);
    EXPECT_EQ(archive->entries[1].flags, 0);
}

TEST(ZipPackage, Errors) {
    // The repeated name is not next to its first use, so comparing neighbours alone would miss it.
    const std::vector<PackagePart> twice = {{"a.xml", "1"}, {"b.xml", "2"}, {"a.xml", "3"}};
    auto dup = write_zip_package(twice);
    ASSERT_FALSE(dup.has_value());
    EXPECT_EQ(dup.error().message(), "duplicate entry name: a.xml");

    const std::vector<PackagePart> unnamed = {{"", "1"}};
    EXPECT_FALSE(write_zip_package(unnamed).has_value());
}

TEST(ZipPackage, EmptyListIsAnEmptyArchive) {
    auto bytes = write_zip_package({});
    ASSERT_TRUE(bytes.has_value());
    // An archive without entries is just the end record, which takes 22 bytes when it has no
    // comment.
    EXPECT_EQ(bytes->size(), 22u);
    auto archive = read_zip(*bytes);
    ASSERT_TRUE(archive.has_value()) << archive.error();
    EXPECT_TRUE(archive->entries.empty());
}

}  // namespace
}  // namespace fennu::docs
