/*
 * Renders a draft as one self-contained HTML page for printing, either as a flowing brief or as a
 * series of slide-sized sections. write_print_html asks draft.slides() for both the layout and the
 * body, so the two always match. The draft's text is escaped on its way in, and headings,
 * paragraphs and list items carry dir="auto", which leaves the choice of direction to the browser.
 * The slide form uses the same block and source limits as the presentation writer.
 */
#include "fennu/docs/print_page.hpp"

#include <algorithm>
#include <charconv>

#include "fennu/base/strcat.hpp"
#include "fennu/docs/pptx.hpp"
#include "package.hpp"
#include "print_parts.hpp"

namespace fennu::docs {

namespace {

using base::cat;

// All values are in points. slide_height matters only to elements of class `slide`, which a brief
// does not contain.
struct Layout {
    double width, height;
    double margin_vertical, margin_horizontal;
    double body, h1, h2, sources;
    double slide_height;
};

// The print operation applies the paper margins (56pt on every side for a brief; 36pt top and
// bottom and 48pt left and right for slides), so the page's own margins are 0 and a slide box is
// the page height less those margins.
constexpr Layout kBrief{595, 842, 0, 0, 11, 20, 14, 9.5, 842 - 112};
// A 16:9 page; each slide box is 405 - 72 = 333pt high.
constexpr Layout kSlides{720, 405, 0, 0, 17, 26, 24, 13, 405 - 72};

// Shortest decimal form: 9.5, 595 (no trailing ".0").
std::string num(double value) {
    // to_chars ignores the locale, so the separator is the point that CSS needs. The shortest form
    // of a double takes at most 24 characters, so 32 are enough.
    char buf[32];
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value);
    return std::string(buf, ec == std::errc{} ? end : buf);
}

// A slide has a fixed height and hides its overflow, so that long text is cut off instead of
// running onto another page. The last slide drops its page break, which would otherwise add a
// blank page. The column flex box is what lets the cover centre its title vertically.
std::string style_sheet(const Layout& l) {
    return cat(
        "\n@page { size: ", num(l.width), "pt ", num(l.height),
        "pt; margin: ", num(l.margin_vertical), "pt ", num(l.margin_horizontal), "pt; }\n",
        "html { -webkit-print-color-adjust: exact; print-color-adjust: exact; }\n",
        "body { margin: 0; color: #1a1a1a; font: ", num(l.body),
        "pt/1.45 -apple-system, \"Segoe UI\", system-ui, \"Helvetica Neue\", Arial, sans-serif; "
        "}\n",
        "h1 { font-size: ", num(l.h1), "pt; line-height: 1.2; margin: 0 0 14pt; }\n",
        "h2 { font-size: ", num(l.h2),
        "pt; line-height: 1.25; margin: 18pt 0 6pt; break-after: avoid; }\n",
        "p { margin: 0 0 8pt; }\n", "ul { margin: 0 0 8pt; padding-inline-start: 18pt; }\n",
        "li { margin: 0 0 4pt; }\n", "sup { font-size: 0.7em; line-height: 0; color: #555; }\n",
        ".sources ol { list-style: none; padding: 0; margin: 0; font-size: ", num(l.sources),
        "pt; color: #555; }\n", ".sources .n { color: #1a1a1a; }\n",
        ".slide { box-sizing: border-box; height: ", num(l.slide_height),
        "pt; overflow: hidden; break-after: page; display: flex; flex-direction: column; }\n",
        ".slide:last-child { break-after: auto; }\n", ".slide h2 { margin-top: 0; }\n",
        ".cover { justify-content: center; }\n", ".cover h1 { font-size: 30pt; }\n");
}

void runs_html(std::string& out, const DocBlock& block) {
    for (const auto& run : block.runs) {
        if (run.is_citation()) {
            out += cat("<sup>[", run.source, "]</sup>");
        } else {
            out += xml_escape(run.text);
        }
    }
}

void heading_html(std::string& out, std::string_view tag, std::string_view text) {
    out += cat("<", tag, " dir=\"auto\">", xml_escape(text), "</", tag, ">");
}

// The numbers are written out from source.number and the list's own markers are turned off, so
// they agree with the citations even where they have gaps. `css_class` may name two classes:
// "slide sources" picks up both sets of rules.
std::string sources_html(const DocDraft& draft, std::string_view sources_heading,
                         std::string_view css_class, std::size_t limit) {
    std::string out = cat("<section class=\"", css_class, "\">");
    heading_html(out, "h2", sources_heading);
    out += "<ol>";
    const std::size_t shown = std::min(draft.sources.size(), limit);
    for (std::size_t i = 0; i < shown; ++i) {
        const auto& source = draft.sources[i];
        out += cat("<li dir=\"auto\"><span class=\"n\">[", source.number, "]</span> ",
                   xml_escape(source.title), "</li>");
    }
    out += "</ol></section>";
    return out;
}

std::string brief_body(const DocDraft& draft, std::string_view sources_heading) {
    std::string out;
    heading_html(out, "h1", draft.title);
    out += write_print_blocks(draft.opening);
    for (const auto& section : draft.sections) {
        // An empty heading is skipped, as it would still take up its margins on the page.
        if (!section.heading.empty()) heading_html(out, "h2", section.heading);
        out += write_print_blocks(section.blocks);
    }
    if (!draft.sources.empty())
        out += sources_html(draft, sources_heading, "sources", draft.sources.size());
    return out;
}

std::string slides_body(const DocDraft& draft, std::string_view sources_heading) {
    std::string out = "<section class=\"slide cover\">";
    heading_html(out, "h1", draft.title);
    out += "</section>";
    if (!draft.opening.empty()) out += write_print_slide(draft.title, draft.opening);
    for (const auto& section : draft.sections)
        out += write_print_slide(section.heading, section.blocks);
    if (!draft.sources.empty())
        out += sources_html(draft, sources_heading, "slide sources", kMaxSlideSources);
    return out;
}

}  // namespace

// Wraps each unbroken run of bullets in one list, with list_open remembering whether a `ul` is
// pending. Bullet, bullet, plain gives one `ul` with two items, then a `p`.
std::string write_print_blocks(std::span<const DocBlock> blocks) {
    std::string out;
    bool list_open = false;
    for (const auto& block : blocks) {
        if (block.bullet && !list_open) {
            out += "<ul>";
            list_open = true;
        } else if (!block.bullet && list_open) {
            out += "</ul>";
            list_open = false;
        }
        out += block.bullet ? "<li dir=\"auto\">" : "<p dir=\"auto\">";
        runs_html(out, block);
        out += block.bullet ? "</li>" : "</p>";
    }
    // When the last block is a bullet, no plain block follows to close the list.
    if (list_open) out += "</ul>";
    return out;
}

std::string write_print_slide(std::string_view heading, std::span<const DocBlock> blocks) {
    std::string out = "<section class=\"slide\">";
    if (!heading.empty()) heading_html(out, "h2", heading);
    out += write_print_blocks(blocks.first(std::min(blocks.size(), kMaxSlideBlocks)));
    out += "</section>";
    return out;
}

std::string write_print_html(const DocDraft& draft, std::string_view sources_heading) {
    const Layout& layout = draft.slides() ? kSlides : kBrief;
    // The policy blocks scripts and every outside load, and allows inline styles because the style
    // sheet is embedded in the page.
    return cat(
        "<!doctype html><html><head><meta charset=\"utf-8\"><meta "
        "http-equiv=\"Content-Security-Policy\" "
        "content=\"default-src 'none'; style-src 'unsafe-inline'\"><title>",
        xml_escape(draft.title), "</title><style>", style_sheet(layout), "</style></head><body>",
        draft.slides() ? slides_body(draft, sources_heading) : brief_body(draft, sources_heading),
        "</body></html>");
}

}  // namespace fennu::docs
