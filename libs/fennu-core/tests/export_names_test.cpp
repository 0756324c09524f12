/*
 * Table tests of the text an export writes: file name stems, full file names, timestamps and CSV
 * cells. The expected names show a title being cleaned into a stem first; the file name then gets
 * an extension and, where taken, a number. The set of used names passed to `export_file_name`
 * carries state between calls, so the order of calls on one set decides which name gets a number.
 * The time and CSV checks keep no state.
 */
#include <gtest/gtest.h>

#include <climits>
#include <optional>
#include <string>
#include <unordered_set>

#include "fennu/base/utf8.hpp"
#include "fennu/core/export_names.hpp"

namespace fennu::core {

namespace utf8 = base::utf8;

namespace {

TEST(ExportFileStem, Cases) {
    struct Case {
        std::optional<std::string_view> title;
        const char* stem;
    };
    // Only the part after the last slash or backslash counts, so "trailing/" leaves nothing and
    // gets the default name. Each refused or control character becomes its own dash without
    // merging: in "c<d>|e" the ">|" gives two, "c-d--e". Trimming comes before the device name
    // check: "aux." becomes "aux", then "aux-".
    const Case cases[] = {
        {"Reports/2024: Q1?", "2024- Q1-"},
        {"a\\b\\c<d>|e*\"f\"", "c-d--e--f-"},
        {"tab\there\x7f\u0085\u009f", "tab-here---"},
        {"   ", "Fennu export"},
        {"...", "Fennu export"},
        {"  ..hidden  ", "hidden"},
        {"trailing/", "Fennu export"},
        {std::nullopt, "Fennu export"},
        {"", "Fennu export"},
        {"\u00a0caf\u00e9\u3000", "caf\u00e9"},
        {"bad \xff byte", "bad \ufffd byte"},
        // FAT, exFAT and NTFS drop or refuse trailing dots and spaces.
        {"Report.", "Report"},
        {"Draft .", "Draft"},
        {"a . . ", "a"},
        {"tail\u3000.", "tail"},
        {"v1.2.", "v1.2"},
        // Windows' device names, with any extension, are marked after the name.
        {"CON", "CON-"},
        {"con.txt", "con-.txt"},
        {"Lpt1", "Lpt1-"},
        {"com9.tar.gz", "com9-.tar.gz"},
        {"NUL .txt", "NUL- .txt"},
        {"aux.", "aux-"},
        {"COM\u00b9.log", "COM\u00b9-.log"},
        {"CONSOLE", "CONSOLE"},
        {"COM10", "COM10"},
        {"my con", "my con"},
        {"x.con", "x.con"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(export_file_stem(c.title), c.stem) << c.title.value_or("(none)");
    }
}

TEST(ExportFileStem, KeepsTheFirst120CharactersWithinTheByteCap) {
    // The first 120 characters are the 119 x's and the space; trimming after the cut then leaves
    // 119.
    std::string title(119, 'x');
    title += ' ';
    title += std::string(80, 'y');
    // No trailing space after the cut either.
    EXPECT_EQ(export_file_stem(title), std::string(119, 'x'));
    // The cut keeps 118 x's, the dot and the space, and both of the last two are trimmed.
    EXPECT_EQ(export_file_stem(std::string(118, 'x') + ". tail"), std::string(118, 'x'));
    // A device name's mark stays within the cap.
    EXPECT_EQ(export_file_stem("CON." + std::string(200, 'x')), "CON-." + std::string(115, 'x'));

    // 120 three-byte characters would be 360 bytes: the stem stops at a character boundary.
    std::string wide;
    for (int i = 0; i < 200; ++i) wide += "\u6587";
    const std::string cut = export_file_stem(wide);
    // 66 characters of three bytes make 198; a 67th would make 201.
    EXPECT_EQ(cut.size(), 198u);
    EXPECT_EQ(utf8::count_chars(cut), 66u);
}

TEST(ExportFileName, ExtensionsAndUniqueness) {
    std::unordered_set<std::string> used;
    EXPECT_EQ(export_file_name("Screen", "image/png", SourceType::Screenshot, "Untitled", used),
              "Screen.png");
    EXPECT_EQ(export_file_name("Screen", "image/png", SourceType::Screenshot, "Untitled", used),
              "Screen 2.png");
    // With no MIME type the source type gives "png". The lower-case name still meets "Screen.png"
    // and "Screen 2.png", so it gets 3.
    EXPECT_EQ(export_file_name("screen", std::nullopt, SourceType::Screenshot, "Untitled", used),
              "screen 3.png");
    // The set holds case-folded names, not the names returned: the second call gave "Screen
    // 2.png".
    EXPECT_TRUE(used.contains("screen 2.png"));

    struct Case {
        std::optional<std::string_view> title;
        std::optional<std::string_view> mime;
        SourceType type;
        const char* name;
    };
    // A title's own extension wins over the MIME type, as "budget.xlsx" does over PDF, but
    // "backup2024" does not pass for one and ".txt" is added. MIME types are matched by exact
    // case: "IMAGE/JPEG" adds nothing where "image/jpeg" adds ".jpg". The device mark goes before
    // the extension: "prn-.pdf".
    const Case cases[] = {
        {"budget.xlsx", "application/pdf", SourceType::Document, "budget.xlsx"},
        {"notes.backup2024", "text/plain", SourceType::Document, "notes.backup2024.txt"},
        {".profile", "text/plain", SourceType::Document, "profile.txt"},
        {"v1.2.Tar", std::nullopt, SourceType::Document, "v1.2.Tar"},
        {"report", "application/vnd.oasis.opendocument.text", SourceType::Document, "report"},
        {"memo", std::nullopt, SourceType::VoiceNote, "memo.wav"},
        {"clip", "video/quicktime", SourceType::Video, "clip.mov"},
        {"song", "audio/x-m4a", SourceType::Audio, "song.m4a"},
        {"photo", "IMAGE/JPEG", SourceType::Image, "photo"},
        {"  ", "image/jpeg", SourceType::Image, "Untitled.jpg"},
        {std::nullopt, std::nullopt, SourceType::Document, "Untitled"},
        {"dots.", std::nullopt, SourceType::Document, "dots"},
        {"dots.", "application/pdf", SourceType::Document, "dots.pdf"},
        {"prn", "application/pdf", SourceType::Document, "prn-.pdf"},
        {"lpt3.pdf", std::nullopt, SourceType::Document, "lpt3-.pdf"},
        {"a.b-c", std::nullopt, SourceType::Document, "a.b-c"},
    };
    for (const auto& c : cases) {
        // A new set for each row, so that no earlier row can cause a number.
        std::unordered_set<std::string> fresh;
        EXPECT_EQ(export_file_name(c.title, c.mime, c.type, "Untitled", fresh), c.name)
            << c.title.value_or("(none)");
    }
}

TEST(ExportFileName, ComparesWithoutCaseBeyondAscii) {
    std::unordered_set<std::string> used;
    EXPECT_EQ(export_file_name("\u00c9t\u00c9", std::nullopt, SourceType::Document, "U", used),
              "\u00c9t\u00c9");
    // The name returned keeps its own letters; folding serves only the comparison.
    EXPECT_EQ(export_file_name("\u00e9t\u00e9", std::nullopt, SourceType::Document, "U", used),
              "\u00e9t\u00e9 2");
    EXPECT_TRUE(used.contains("\u00e9t\u00e9 2"));
}

// Names a case-insensitive disk (FAT, exFAT, NTFS) would take as one are not given twice: one
// ending in a dot is one without it there, and letters those disks fold together meet.
TEST(ExportFileName, UniqueOnTheDisksOfOtherSystems) {
    const std::pair<const char*, const char*> pairs[] = {
        {"Report.", "Report"},    {"Draft .", "Draft"}, {"\u017fun", "sun"},  // long s
        {"Ma\u03c3", "Ma\u03c2"},  // sigma and final sigma
        {"F\u0131x", "fix"},       // dotless i
        {"\u00b5m", "\u03bcm"},    // micro sign and mu
        {"\u212a", "k"},           // Kelvin sign
    };
    for (const auto& [first, second] : pairs) {
        // Shared by the two calls of a pair, since the second name can only clash through it.
        std::unordered_set<std::string> used;
        const std::string a =
            export_file_name(first, std::nullopt, SourceType::Document, "U", used);
        const std::string b =
            export_file_name(second, std::nullopt, SourceType::Document, "U", used);
        // Documents without a MIME type get no extension here, so the number ends the name.
        EXPECT_EQ(b.substr(b.size() - 2), " 2") << first << " / " << second << ": " << a;
    }
}

TEST(FormatExportTime, Cases) {
    struct Case {
        int64_t ms;
        const char* text;
    };
    // Times are UTC, and fractions of a second round down, not towards zero: -1 ms is the last
    // second of 1969, while 999 ms is still second 0.
    const Case cases[] = {
        {0, "1970-01-01 00:00:00"},
        {-1, "1969-12-31 23:59:59"},
        {999, "1970-01-01 00:00:00"},
        {1709629622999, "2024-03-05 09:07:02"},
        {951782400000, "2000-02-29 00:00:00"},
        {-2208988800000, "1900-01-01 00:00:00"},
        {253402300799000, "9999-12-31 23:59:59"},
        {-62135596800000, "0001-01-01 00:00:00"},
    };
    for (const auto& c : cases) EXPECT_EQ(format_export_time(c.ms), c.text) << c.ms;
    // The extremes do not overflow.
    EXPECT_FALSE(format_export_time(INT64_MIN).empty());
    // These lie some 292 million years from 1970, so only a non-empty result is asked for.
    EXPECT_FALSE(format_export_time(INT64_MAX).empty());
}

TEST(CsvCell, Cases) {
    struct Case {
        const char* text;
        const char* cell;
    };
    // A leading =, +, -, @, tab or carriage return gets an apostrophe, so that a spreadsheet takes
    // the cell as text rather than a formula. Quoting wraps the marked text: "=a,b" becomes '=a,b
    // inside the quotes. A tab alone needs no quotes, a carriage return does.
    const Case cases[] = {
        {"", ""},
        {"plain text", "plain text"},
        {"=SUM(A1)", "'=SUM(A1)"},
        {"+1", "'+1"},
        {"-2", "'-2"},
        {"@cmd", "'@cmd"},
        {"\tx", "'\tx"},
        {"\rx", "\"'\rx\""},
        {"a,\"b\"", "\"a,\"\"b\"\"\""},
        {"line\nbreak", "\"line\nbreak\""},
        {"=a,b", "\"'=a,b\""},
        {"mid=dle", "mid=dle"},
    };
    for (const auto& c : cases) EXPECT_EQ(csv_cell(c.text), c.cell) << c.text;
}

}  // namespace
}  // namespace fennu::core
