/*
 * Checks the reading of text from pictures and the handling of PDF pages that have little text of
 * their own. Pictures are drawn with ImageMagick at test time, except for one stored window
 * capture, and go through the helper's modes as bytes; PDF fixtures are assembled in memory, some
 * with such a picture as a page. Recognition is judged by the words found, while page sizes, line
 * joining and the binary page stream are compared exactly. The stream is checked from both ends:
 * as the helper writes it, and as parse_scan_pages accepts or refuses it.
 */
#include <gtest/gtest.h>

#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "pages.hpp"
#include "pdf_writer.hpp"
#include "pictures.hpp"
#include "recognize.hpp"
#include "test_files.hpp"

namespace fennu::extract {
namespace {

using testing::PdfPage;
using testing::TempDir;

// ImageMagick gets the font by path, so the tests need it installed there; a fixed font also keeps
// the letter sizes the same from run to run.
constexpr const char* kFont = "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf";

// Black words on white, as a screenshot or a scan shows them.
std::string words_picture(const TempDir& dir, const std::string& words, const char* format) {
    // The extension decides the file format ImageMagick writes. Calls with the same format reuse
    // one path, which is fine because the bytes are returned and not the name.
    const std::string path = testing::path_in(dir, std::string("words.") + format);
    // True colour: the PDF fixtures declare their JPEGs as RGB.
    EXPECT_TRUE(testing::run_tool({"convert", "-size", "900x160", "xc:white", "-font", kFont,
                                   "-pointsize", "48", "-fill", "black", "-annotate", "+40+100",
                                   words, "-type", "TrueColor", path}));
    return testing::read_file(path);
}

// Lines of text in the given pixel size, colours and paper, as screens and scans show them.
std::vector<std::string> lines_of(const std::string& size, const std::string& paper,
                                  const std::string& ink, int pixels,
                                  const std::vector<std::string>& lines) {
    std::vector<std::string> args = {"-size", size,         "xc:" + paper,
                                     "-font", kFont,        "-fill",
                                     ink,     "-pointsize", std::to_string(pixels)};
    // Baselines start two text heights down and stay two apart: at 8 pixels the four lines sit at
    // 16, 32, 48 and 64, inside a picture 80 high. A caller who adds lines has to enlarge `size`
    // too.
    int y = 2 * pixels;
    for (const std::string& line : lines) {
        args.insert(args.end(),
                    {"-annotate", "+" + std::to_string(pixels) + "+" + std::to_string(y), line});
        y += pixels * 2;
    }
    return args;
}

TEST(TextRecognition, FindsTheWordsOfEachPicture) {
    TempDir dir;
    const std::vector<std::string> small_lines = {"Invoice 7781 is due on the fourth of March",
                                                  "Please send the signed budget review today",
                                                  "Quarterly revenue grew for the customer team",
                                                  "Meeting notes shipped with the growth plan"};
    std::vector<std::string> scan = lines_of(
        "700x200", "#f4f1ea", "black", 22,
        {"Budget review of the customer growth plan", "Meeting notes for the next quarter"});
    // Blur, noise and lossy compression imitate a scanner. The fixed seed gives the same noise in
    // each run, so the result does not vary.
    scan.insert(scan.end(), {"-blur", "0x0.6", "-seed", "7", "-attenuate", "0.3", "+noise",
                             "Gaussian", "-quality", "82"});
    // `words` may leave out words that the picture shows; the small text skips a few short ones
    // from its last two lines.
    const struct {
        const char* name;
        std::string picture;
        std::string words;  // every one of them must be found
    } cases[] = {
        {"large words", words_picture(dir, "Quarterly Report 2024", "png"),
         "Quarterly Report 2024"},
        // Letters a few pixels high: read as "Piease", "artery" and "gromth" at their own size.
        {"small text",
         testing::drawn_picture(dir, "small.png",
                                lines_of("400x80", "white", "black", 8, small_lines)),
         small_lines[0] + " " + small_lines[1] +
             " Quarterly revenue grew customer team Meeting notes shipped growth"},
        {"dark window",
         testing::drawn_picture(dir, "dark.png",
                                lines_of("500x90", "#1e1e1e", "#d4d4d4", 14,
                                         {"Meeting notes for next week", "Shipped in 2024"})),
         "Meeting notes for next week Shipped in 2024"},
        {"scanned page", testing::drawn_picture(dir, "scan.jpg", scan),
         "Budget review of the customer growth plan Meeting notes for the next quarter"},
        // A window with its frame and title bar along the picture's edges.
        {"window capture",
         testing::read_file(std::string(FENNU_EXTRACT_FIXTURES) + "/window-capture.png"),
         "Quarterly Report 2024"},
    };
    for (const auto& c : cases) {
        const auto run = testing::run_mode({"ocr"}, c.picture);
        ASSERT_EQ(run.status, 0) << c.name;
        std::istringstream found_words(run.output), wanted_words(c.words);
        // A multiset, because a repeated word has to be found as often as it is wanted: the
        // scanned page needs "the" twice.
        std::multiset<std::string> found;
        // A stray comma or full stop after a word still finds it.
        for (std::string w; found_words >> w;) {
            while (!w.empty() && std::string_view(",.;:").find(w.back()) != std::string_view::npos)
                w.pop_back();
            found.insert(w);
        }
        for (std::string w; wanted_words >> w;) {
            auto at = found.find(w);
            EXPECT_NE(at, found.end()) << c.name << ": \"" << w << "\" not in: " << run.output;
            // Removes the one copy just matched. Erasing by value would drop all copies and fail
            // the next wanted repeat.
            if (at != found.end()) found.erase(at);
        }
    }

    // A picture without words is a success with empty output, not an error.
    const auto blank = testing::run_mode({"ocr"}, words_picture(dir, " ", "png"));
    EXPECT_EQ(blank.status, 0);
    EXPECT_EQ(blank.output, "");
    // Only the words: no stray marks from the window's frame or the picture's edges.
    EXPECT_EQ(testing::run_mode({"ocr"}, cases[0].picture).output, "Quarterly Report 2024");
}

// The height that decides how far a picture is enlarged before it is read.
TEST(TextRecognition, TypicalGlyphHeightOfTextInPixels) {
    TempDir dir;
    start_vips();
    // Brings a drawn picture to the form typical_glyph_height takes: one byte of grey per pixel,
    // row after row, with no padding.
    auto measured = [&](const std::string& name, const std::vector<std::string>& args) {
        const std::string bytes = testing::drawn_picture(dir, name, args);
        vips::VImage grey = vips::VImage::new_from_buffer(bytes.data(), bytes.size(), "")
                                .colourspace(VIPS_INTERPRETATION_B_W)
                                .extract_band(0)
                                .cast(VIPS_FORMAT_UCHAR);
        // libvips hands over memory that the caller has to release with g_free, so the pixels are
        // copied into a string first.
        std::size_t size = 0;
        void* data = grey.write_to_memory(&size);
        const std::string pixels(static_cast<const char*>(data), size);
        g_free(data);
        return typical_glyph_height(pixels, grey.width(), grey.height());
    };
    const std::vector<std::string> text = {"the quarterly report of revenue and budget review",
                                           "customer growth plan shipped in 2024"};
    // The expected heights are well below the font size, a little over half of it: text drawn at
    // 16 pixels has to measure between 8.5 and 11. Light letters on dark paper must give the same
    // range as black on white.
    const struct {
        const char* name;
        std::vector<std::string> args;
        double low, high;
    } cases[] = {
        {"9px.png", lines_of("600x60", "white", "black", 9, text), 4, 6.5},
        {"16px.png", lines_of("900x100", "white", "black", 16, text), 8.5, 11},
        {"32px.png", lines_of("1800x200", "white", "black", 32, text), 17, 22},
        {"dark-16px.png", lines_of("900x100", "#1e1e1e", "#d4d4d4", 16, text), 8.5, 11},
        // Nothing that looks like letters: a blank page, one framed box.
        {"blank.png", {"-size", "300x200", "xc:white"}, 0, 0},
        {"box.png",
         {"-size", "300x200", "xc:white", "-fill", "none", "-stroke", "black", "-draw",
          "rectangle 10,10 290,190"},
         0,
         0},
    };
    for (const auto& c : cases) {
        const double height = measured(c.name, c.args);
        EXPECT_GE(height, c.low) << c.name;
        EXPECT_LE(height, c.high) << c.name;
    }
    // Sizes that do not match the data give 0, the same answer as for no letters: here there are
    // no pixels, and below there are 3 bytes where 2x2 needs 4.
    EXPECT_EQ(typical_glyph_height("", 0, 0), 0);
    EXPECT_EQ(typical_glyph_height("abc", 2, 2), 0);
}

TEST(TextRecognition, JoinsLinesWithoutInnerBreaks) {
    EXPECT_EQ(join_lines({}), "");
    EXPECT_EQ(join_lines({"A", "", "B"}), "A\n\nB");
    // Each break character inside a line becomes one space, so "\r\n" leaves two. This way a
    // newline in the result always marks the end of a recognised line; the empty line above is
    // kept.
    EXPECT_EQ(join_lines({"one\ntwo\r\nthree", "four"}), "one two  three\nfour");
}

TEST(ScanPages, PixelSizeOfPages) {
    // Pages are made 1240 pixels wide and the height follows, 1240 * 792 / 612 = 1605 for Letter.
    // If that exceeds 2400, the height is fixed instead: the strip gets 2400 * 10 / 5000 = 4.8,
    // rounded to 5. A side never rounds down to 0, as the last case shows.
    const struct {
        double w, h;
        PixelSize size;
    } cases[] = {
        {612, 792, {1240, 1605}},  // US Letter
        {595, 842, {1240, 1755}},  // A4
        {792, 612, {1240, 958}},   // Letter turned by 90
        {10, 5000, {5, 2400}},     // a strip: height-bound
        {0.001, 0.001, {1240, 1240}}, {1e6, 1, {1240, 1}},
    };
    for (const auto& c : cases) EXPECT_EQ(page_pixel_size(c.w, c.h), c.size) << c.w << "x" << c.h;
}

TEST(ScanPages, LongBlankPdfIsCappedAndFlagged) {
    // 120 blank strips (1 x 100 points render at 24 x 2400), a rotated Letter page, then text.
    std::vector<PdfPage> pages(120, testing::pdf_page("", "0 0 1 100"));
    pages[1] = testing::pdf_page("", "0 0 612 792", 90);
    pages.push_back(testing::pdf_page(testing::show_text("Sixteen letters and more of them")));
    const auto run = testing::run_mode({"scans"}, testing::make_pdf(pages));
    ASSERT_EQ(run.status, 0);
    // 12 bytes of header and 8 for the size of each of the 100 pages; checked first so that the
    // reads below stay inside the output.
    ASSERT_GE(run.output.size(), 12u + 800u);
    // The header holds the flags, the pages in the document and the pages in the stream. From byte
    // 12 on the widths and heights of the pages stand together, so the second page's size is at 20
    // and 24.
    EXPECT_EQ(testing::le_u32(run.output, 0), kMoreThanMaxPagesFlag);
    EXPECT_EQ(testing::le_u32(run.output, 4), 121u);
    EXPECT_EQ(testing::le_u32(run.output, 8), 100u);
    EXPECT_EQ(testing::le_u32(run.output, 12), 24u);
    EXPECT_EQ(testing::le_u32(run.output, 16), 2400u);
    EXPECT_EQ(testing::le_u32(run.output, 20), 1240u);
    // The rotation counts before the size is chosen: upright Letter would be 1605 high, turned by
    // 90 degrees it is 958.
    EXPECT_EQ(testing::le_u32(run.output, 24), 958u);
    auto parsed = parse_scan_pages(run.output);
    ASSERT_TRUE(parsed.ok()) << parsed.failure().message;
    EXPECT_EQ(parsed->jpegs.size(), 100u);

    // Every page with its own text: nothing at all, in both modes.
    const std::string texts =
        testing::make_pdf({testing::pdf_page(testing::show_text("Quarterly report of 2024")),
                           testing::pdf_page(testing::show_text("0123456789abcdef"))});
    for (const char* mode : {"scans", "ocr-scans"}) {
        const auto none = testing::run_mode({mode}, texts);
        EXPECT_EQ(none.status, 0) << mode;
        EXPECT_EQ(none.output, "") << mode;
    }
    // Fifteen letters and digits are little text.
    const auto fifteen = testing::run_mode(
        {"scans"},
        testing::make_pdf({testing::pdf_page(testing::show_text("abc 123 def 456 ghi"))}));
    EXPECT_EQ(fifteen.status, 0);
    EXPECT_EQ(testing::le_u32(fifteen.output, 8), 1u);
}

TEST(ScanPages, RecognisesTheScannedPagesOnly) {
    TempDir dir;
    // Builds a page that holds nothing but a picture of the words, so that they can be found by
    // recognition alone.
    auto scanned = [&](const std::string& words) {
        const std::string jpeg = words_picture(dir, words, "jpg");
        // Draws the picture 300 by 53 points, close to the 900:160 shape of the JPEG, so the
        // letters are not distorted.
        PdfPage page = testing::pdf_page("q 300 0 0 53 0 73 cm /Im1 Do Q");
        page.jpeg = jpeg;
        // Has to agree with the size that words_picture draws.
        page.jpeg_width = 900;
        page.jpeg_height = 160;
        return page;
    };
    const std::string pdf = testing::make_pdf(
        {scanned("Quarterly Report 2024"),
         testing::pdf_page(testing::show_text("The document's own words never show")),
         scanned("Invoice 7781")});
    const auto run = testing::run_mode({"ocr-scans"}, pdf);
    ASSERT_EQ(run.status, 0);
    // A blank line separates the pages. The middle page leaves no trace, not even an empty entry.
    EXPECT_EQ(run.output, "Quarterly Report 2024\n\nInvoice 7781");
}

TEST(ScanPages, RefusesWhatIsNotAnOpenablePdf) {
    for (const char* mode : {"scans", "ocr-scans"}) {
        // A bare signature, a signature followed by nonsense, and another file type: a correct
        // beginning is not enough to be accepted.
        for (const std::string& bad :
             {std::string("%PDF-"), std::string("%PDF-1.7 garbage \x01\x02"),
              std::string("GIF89a")}) {
            const auto run = testing::run_mode({mode}, bad);
            EXPECT_EQ(run.status, 2) << mode;
            EXPECT_EQ(run.output, "") << mode;
        }
    }
}

TEST(ScanPages, StreamCheck) {
    // Little-endian, lowest byte first, as the stream has its numbers.
    auto u32 = [](std::uint32_t v) {
        return std::string{static_cast<char>(v), static_cast<char>(v >> 8),
                           static_cast<char>(v >> 16), static_cast<char>(v >> 24)};
    };
    const std::string jpeg = "\xff\xd8\xff\xe0rest";
    // The smallest useful stream: no flags, 3 pages in the document, 1 in the stream, its size of
    // 10 by 20, then the length of the JPEG (8) and its bytes.
    const std::string good = u32(0) + u32(3) + u32(1) + u32(10) + u32(20) + u32(8) + jpeg;
    EXPECT_TRUE(parse_scan_pages(good).ok());
    // Variations on the good stream. Among them are 11 bytes where the header needs 12, a byte
    // left over at the end, a flag word of 4, a width of 2401 where 2400 is the largest side, and
    // a JPEG length of 9 with 8 bytes left.
    const std::string bad[] = {
        good.substr(0, 11),
        good + "x",
        u32(4) + good.substr(4),
        u32(0) + u32(0) + u32(0) + good.substr(12),
        u32(0) + u32(3) + u32(1) + u32(2401) + good.substr(16),
        u32(0) + u32(3) + u32(1) + u32(10) + u32(20) + u32(8) + "\xff\xd8\x00\xe0rest",
        u32(0) + u32(3) + u32(1) + u32(10) + u32(20) + u32(9) + jpeg,
    };
    for (const std::string& b : bad) EXPECT_FALSE(parse_scan_pages(b).ok());
}

TEST(TextRecognition, ExecutableRecognisesWithinItsCap) {
    TempDir dir;
    // Compared exactly, so neither a trailing newline nor a stray mark may follow the words.
    const auto run =
        testing::run_helper({"ocr"}, words_picture(dir, "Quarterly Report 2024", "png"));
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.output, "Quarterly Report 2024");
    // Bytes that are no picture are bad input with status 2, in contrast to a blank picture, which
    // succeeds.
    EXPECT_EQ(testing::run_helper({"ocr"}, "no picture here").status, 2);
}

}  // namespace
}  // namespace fennu::extract
