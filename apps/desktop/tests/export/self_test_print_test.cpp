/*
 * Checks the verdict lines of the app's smoke runs for images and for PDF printing. The image test
 * turns report fragments into marker lines and compares them whole. The PDF tests first read page
 * counts out of raw PDF text, then run the print check against a fake printer. That printer
 * records what it was asked to print and writes canned bytes or returns an error, so good and bad
 * outcomes are staged without real printing.
 */
#include "start/self_test_print.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "fennu/base/testing/files.hpp"

namespace fennu::desktop::app {
namespace {

namespace fs = std::filesystem;

TEST(SmokeImage, Markers) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"smoke-png=true-webp=true-relay=isolated", "FENNU_SMOKE_IMAGE_OK"},
        {"smoke-png=true-webp=false-relay=isolated",
         "FENNU_SMOKE_IMAGE_FAILED smoke-png=true-webp=false-relay=isolated"},
        // No isolation frame on this platform is no pass: the relay is what is checked.
        {"smoke-png=true-webp=true-frame=0",
         "FENNU_SMOKE_IMAGE_FAILED smoke-png=true-webp=true-frame=0"},
        {"smoke-png=true-webp=true-relay=missing",
         "FENNU_SMOKE_IMAGE_FAILED smoke-png=true-webp=true-relay=missing"},
        {"smoke-png=true-webp=true-relay=exposed",
         "FENNU_SMOKE_IMAGE_FAILED smoke-png=true-webp=true-relay=exposed"},
    };
    for (const auto& [fragment, marker] : cases) EXPECT_EQ(image_marker(fragment), marker);
    // The hyphen is part of the prefix: the bare word is not a report.
    EXPECT_FALSE(is_smoke_report("smoke"));
    EXPECT_TRUE(is_smoke_report("smoke-x"));
    EXPECT_FALSE(is_smoke_report("other-fragment"));
    const std::string script = smoke_image_script();
    EXPECT_NE(script.find("data:image/png;base64,iVBORw0KGgo"), std::string::npos);
    EXPECT_NE(script.find("data:image/webp;base64,UklGR"), std::string::npos);
}

TEST(SmokePdf, PageCounts) {
    // The count is found before or after /Type /Pages and across a line break. A lone /Type /Page
    // gives none, nor does a /Count that stands 300 spaces away from /Pages.
    const std::vector<std::pair<std::string, std::optional<uint64_t>>> cases = {
        {"%PDF-1.5 << /Type /Pages /Count 6 /Kids [] >>", 6},
        {"%PDF-1.5 << /Count\n 4 /Type/Pages >>", 4},
        {"%PDF-1.5 << /Type /Page >>", std::nullopt},
        {"%PDF-1.5 << /Type /Pages /Kids [] >>", std::nullopt},
        {"%PDF-1.5 /Count 9" + std::string(300, ' ') + "/Type /Pages", std::nullopt},
    };
    for (const auto& [pdf, count] : cases) EXPECT_EQ(pdf_page_count(pdf), count) << pdf;
}

struct Printed {
    std::string html;
    PaperLayout paper;
    fs::path path;
};

TEST(SmokePdf, ChecksBothLayoutsAndLeavesNoFile) {
    base::testing::TempDir dir;
    std::vector<Printed> printed;
    std::map<std::string, std::string> content = {
        {"fennu-smoke-brief.pdf", "%PDF-1.4 << /Type /Pages /Count 1 >>"},
        {"fennu-smoke-slides.pdf", "%PDF-1.4 << /Type /Pages /Count 6 >>"},
    };
    std::map<std::string, std::string> errors;
    PdfPrinter print = [&](std::string html, const PaperLayout& paper,
                           const fs::path& path) -> std::expected<void, std::string> {
        printed.push_back({html, paper, path});
        const std::string name = path.filename().string();
        // The error is looked up before writing, so a failed print leaves no file for the check to
        // read.
        if (errors.contains(name)) return std::unexpected(errors[name]);
        std::ofstream(path, std::ios::binary) << content[name];
        return {};
    };
    EXPECT_EQ(pdf_print_check(print, dir.path()), "FENNU_SMOKE_PDF_OK");
    // A wrong count ends the test here, as the lines below index the vector. Later runs append, so
    // entries 0 and 1 stay those of the first run.
    ASSERT_EQ(printed.size(), 2u);
    EXPECT_NE(printed[0].html.find("@page { size: 595pt 842pt; margin: 0pt 0pt; }"),
              std::string::npos);
    EXPECT_EQ(printed[0].paper.top_bottom, 56);
    EXPECT_NE(printed[1].html.find("@page { size: 720pt 405pt;"), std::string::npos);
    EXPECT_EQ(printed[1].paper.left_right, 48);
    EXPECT_NE(printed[1].html.find("\u0645\u0631\u062d\u0628\u0627"), std::string::npos);

    content["fennu-smoke-slides.pdf"] = "%PDF-1.4 << /Type /Pages /Count 4 >>";
    EXPECT_EQ(pdf_print_check(print, dir.path()),
              "FENNU_SMOKE_PDF_FAILED fennu-smoke-slides.pdf: 4 pages, expected 6+");

    // Both documents fail in one run: the first failure does not keep the second from being
    // printed, and the reasons are joined in print order.
    content["fennu-smoke-brief.pdf"] = "<html>";
    errors["fennu-smoke-slides.pdf"] = "the page did not load";
    EXPECT_EQ(pdf_print_check(print, dir.path()),
              "FENNU_SMOKE_PDF_FAILED fennu-smoke-brief.pdf: not a PDF; "
              "fennu-smoke-slides.pdf: the page did not load");
    // Holds after all three runs, the failed ones included.
    EXPECT_TRUE(fs::is_empty(dir.path()));
}

}  // namespace
}  // namespace fennu::desktop::app
