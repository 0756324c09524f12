/*
 * Builds the script that tests picture decoding and the command relay in the main window, turns
 * its report into a marker line, and checks PDF printing from draft to file. The picture side is
 * split in time: the script runs asynchronously and leaves its report in the location fragment,
 * which is_smoke_report recognises and image_marker judges. The print side runs in one call,
 * parsing a fixed draft, printing it in two layouts, inspecting the files and removing them.
 * Failures there are gathered, so one bad layout does not hide the other's result.
 */
#include "start/self_test_print.hpp"

#include <charconv>
#include <fstream>
#include <iterator>
#include <vector>

#include "fennu/docs/draft.hpp"
#include "fennu/docs/print_page.hpp"
#include "start/self_test_samples.hpp"

namespace fennu::desktop::app {

namespace fs = std::filesystem;

namespace {

// 4 x 3 pixels, 8-bit RGB.
constexpr std::string_view kSmokePngBase64 =
    "iVBORw0KGgoAAAANSUhEUgAAAAQAAAADCAIAAAA7ljmRAAAAEElEQVR42mM4IScHRww4OQD1xwwx7+oCFgAAAABJRU5E"
    "rkJggg==";

// Serves both the brief and the slides. Its three "##" sections match the slide job's slide_count
// of 3, and [1] points at the only entry in `sources`, so these have to change together. The
// Arabic line takes right-to-left text through the print path.
constexpr std::string_view kSampleDraft =
    "# Smoke test brief\n"
    "An opening line [1].\n"
    "## First\n"
    "- A point [1]\n"
    "- Another [1]\n"
    "## Second\n"
    "A paragraph in Arabic: \u0645\u0631\u062d\u0628\u0627 [1].\n"
    "## Third\n"
    "- Last point [1]\n";

struct PrintJob {
    std::string_view file;
    docs::DocKindTag kind;
    uint8_t slide_count;
    PaperLayout paper;
    uint64_t least_pages;
};

// Sets `error` only when the file cannot be opened and never clears it, so the caller must pass an
// empty string. An empty file returns empty text without an error.
std::string read_all(const fs::path& path, std::string& error) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        error = "could not read the file";
        return {};
    }
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

}  // namespace

// Both loads resolve to false on a decoding error instead of rejecting, and the relay wait ends
// after 3 seconds, so a failure still produces a report.
std::string smoke_image_script() {
    std::string script =
        "(async () => {\n"
        "  const load = (src) => new Promise((resolve) => {\n"
        "    const image = new Image();\n"
        "    image.onload = () => resolve(image.naturalWidth > 0);\n"
        "    image.onerror = () => resolve(false);\n"
        "    image.src = src;\n"
        "  });\n"
        "  const png = await load('data:image/png;base64,";
    // Goes into a single-quoted script string unescaped, which works because Base64 has no quotes
    // or backslashes.
    script += kSmokePngBase64;
    script +=
        "');\n"
        "  const webp = await load('data:image/webp;base64,";
    script += samples::kWebpSampleBase64;
    // The listener is added before the request is posted. It also hears that request, so it
    // filters on 'reply' and on the random id. The refusal text must equal the relay's word for
    // word, or the result is "open"; a reachable handler reports "exposed" whatever the relay
    // said.
    script +=
        "');\n"
        "  // The command handler lives in the relay's own script world: page script must not see\n"
        "  // it, and the relay must answer, refusing a name no window may call.\n"
        "  const exposed = !!(window.webkit && window.webkit.messageHandlers &&\n"
        "    window.webkit.messageHandlers.fennu);\n"
        "  const relay = await new Promise((resolve) => {\n"
        "    const id = 3e6 + Math.floor(Math.random() * 1e6);\n"
        "    const heard = (event) => {\n"
        "      const reply = event.data;\n"
        "      if (event.source !== window || !reply || reply.fennu !== 'reply' || reply.id !== "
        "id)\n"
        "        return;\n"
        "      finish(reply.ok === false && reply.result === 'Blocked IPC command' ? 'isolated' : "
        "'open');\n"
        "    };\n"
        "    const timer = setTimeout(() => finish('missing'), 3000);\n"
        "    const finish = (word) => {\n"
        "      clearTimeout(timer);\n"
        "      window.removeEventListener('message', heard);\n"
        "      resolve(word);\n"
        "    };\n"
        "    window.addEventListener('message', heard);\n"
        "    window.postMessage({ fennu: 'request', id, cmd: 'smoke_no_such_command' },\n"
        "      window.location.origin);\n"
        "  });\n"
        "  location.hash = 'smoke-png=' + png + '-webp=' + webp + '-relay=' +\n"
        "    (exposed ? 'exposed' : relay);\n"
        "})();\n";
    return script;
}

bool is_smoke_report(std::string_view fragment) {
    return fragment.size() > 5 && fragment.starts_with("smoke-");
}

std::string image_marker(std::string_view fragment) {
    // The whole report must match, so the order and wording of the script's last lines are tied to
    // kSmokeImagePass. Otherwise the report is appended, showing which part failed.
    if (fragment == kSmokeImagePass) return std::string(kSmokeImageOk);
    return std::string(kSmokeImageFailed) + std::string(fragment);
}

// Searches the raw bytes instead of parsing the PDF, so a page tree held in a compressed stream is
// not found and gives nullopt.
std::optional<uint64_t> pdf_page_count(std::string_view pdf) {
    std::size_t tree = pdf.find("/Type /Pages");
    if (tree == std::string_view::npos) tree = pdf.find("/Type/Pages");
    if (tree == std::string_view::npos) return std::nullopt;
    // /Count may stand before or after /Type in its dictionary, so up to 200 bytes before the
    // match and 200 from its start are searched. A match at 1000 gives 800 to 1200; one at 50
    // starts at 0.
    const std::size_t from = tree > 200 ? tree - 200 : 0;
    const std::string_view around = pdf.substr(from, std::min(pdf.size(), tree + 200) - from);
    const std::size_t count = around.find("/Count");
    if (count == std::string_view::npos) return std::nullopt;
    // Steps over the six characters of "/Count" and then white space, which from_chars does not
    // skip itself.
    std::size_t pos = count + 6;
    while (pos < around.size() && (around[pos] == ' ' || around[pos] == '\n' ||
                                   around[pos] == '\r' || around[pos] == '\t'))
        ++pos;
    uint64_t value = 0;
    const char* begin = around.data() + pos;
    auto [end, ec] = std::from_chars(begin, around.data() + around.size(), value);
    if (ec != std::errc() || end == begin) return std::nullopt;
    return value;
}

// `print` must have finished the file when it returns, as the file is read straight afterwards.
std::string pdf_print_check(const PdfPrinter& print, const fs::path& folder) {
    const PrintJob jobs[] = {
        {"fennu-smoke-brief.pdf", docs::DocKindTag::Brief, 0, platform::kBriefPaper, 1},
        {"fennu-smoke-slides.pdf", docs::DocKindTag::Slides, 3, platform::kSlidesPaper, 6},
    };
    const std::vector<std::string> sources = {"sample.pdf (document, 3 Feb 2026)"};
    std::vector<std::string> failures;
    for (const PrintJob& job : jobs) {
        const std::string name(job.file);
        const fs::path path = folder / name;
        auto fail = [&](std::string_view text) {
            failures.push_back(name + ": " + std::string(text));
        };
        auto draft = docs::parse_draft(job.kind, job.slide_count, kSampleDraft, sources, "Smoke");
        if (!draft) {
            fail(draft.error().message());
            // Nothing has been printed yet, so there is no file to remove.
            continue;
        }
        auto printed = print(docs::write_print_html(*draft, "Sources"), job.paper, path);
        if (!printed) {
            fail(printed.error());
        } else {
            std::string error;
            const std::string pdf = read_all(path, error);
            if (!error.empty()) {
                fail(error);
            } else if (pdf.size() <= 4 || !pdf.starts_with("%PDF-")) {
                fail("not a PDF");
            } else if (auto pages = pdf_page_count(pdf); pages && *pages < job.least_pages) {
                // Reached only when a count was found; an unreadable count is not a failure.
                fail(std::to_string(*pages) + " pages, expected " +
                     std::to_string(job.least_pages) + "+");
            }
        }
        // Runs after a failed print too, which may have left a partial file; an error in removing
        // it is ignored.
        std::error_code ignored;
        fs::remove(path, ignored);
    }
    if (failures.empty()) return "FENNU_SMOKE_PDF_OK";
    std::string line = "FENNU_SMOKE_PDF_FAILED ";
    // Gives, for example, "fennu-smoke-brief.pdf: not a PDF; fennu-smoke-slides.pdf: 3 pages,
    // expected 6+" after the marker.
    for (std::size_t i = 0; i < failures.size(); ++i) line += (i ? "; " : "") + failures[i];
    return line;
}

}  // namespace fennu::desktop::app
