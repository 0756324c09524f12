/*
 * Turns a draft into a PPTX package. write_pptx renders the slides to XML strings in reading order
 * (cover, opening, sections, sources), surrounds them with a fixed master, layout and theme, and
 * passes the parts to write_zip_package. The slide count drives the content types, the slide list
 * and its relationships, so those builders must agree on one numbering: slide n is "slide<n>.xml"
 * and relationship rId(n + 2) of the presentation. Slide text is escaped in text_run; the builders
 * around it take finished XML and insert it unchanged.
 */
#include "fennu/docs/pptx.hpp"

#include <algorithm>

#include "fennu/base/strcat.hpp"
#include "ooxml.hpp"
#include "package.hpp"
#include "pptx_parts.hpp"

namespace fennu::docs {

namespace {

using base::cat;

constexpr std::string_view kTextColour = "1F2937";
constexpr std::string_view kCitationColour = "4B5563";
// Font sizes are in hundredths of a point, so 4000 is 40pt.
constexpr unsigned kTitleSize = 4000;
constexpr unsigned kHeadingSize = 2800;
constexpr unsigned kBodySize = 1800;
constexpr unsigned kSourceSize = 1200;

// Begins with a space so that it can directly follow the root element's name. The prefixes have to
// be declared in each part that uses them.
std::string namespaces() {
    return cat(" xmlns:a=\"", ooxml::kDrawingNs, "\" xmlns:r=\"", ooxml::kRelationshipsNs,
               "\" xmlns:p=\"", ooxml::kPresentationNs, "\"");
}

// The group that must open every shape tree. It takes id 1, so the boxes on a slide count from 2.
constexpr std::string_view kGroupProperties =
    "<p:nvGrpSpPr><p:cNvPr id=\"1\" name=\"\"/><p:cNvGrpSpPr/><p:nvPr/></p:nvGrpSpPr><p:grpSpPr/>";

// Position and size are in EMU, 914400 to the inch. Ids must be unique within a slide; the cover
// title and the heading can share 2 because no slide holds both.
struct Box {
    int id;
    std::string_view name;
    long x, y, cx, cy;
    std::string_view anchor;
};

// Laid out for the 12192000 by 6858000 slide set in presentation(). 609600 on the left plus
// 10972800 leaves 609600 on the right, and the cover title fills the middle third of the height.
// The heading ends at 457200 + 914400 = 1371600, just above the body's start at 1524000. A change
// of slide size means redoing these numbers.
constexpr Box kCoverTitleBox{2, "Title", 609600, 2286000, 10972800, 2286000, "ctr"};
constexpr Box kHeadingBox{2, "Title", 609600, 457200, 10972800, 914400, "b"};
constexpr Box kBodyBox{3, "Body", 609600, 1524000, 10972800, 4724400, "t"};

// `paragraphs` goes in as it is, so its text must already be escaped. normAutofit lets the
// application shrink text that overflows; no scale is worked out here.
std::string text_box(const Box& box, std::string_view paragraphs) {
    return cat("<p:sp><p:nvSpPr><p:cNvPr id=\"", box.id, "\" name=\"", box.name,
               "\"/><p:cNvSpPr txBox=\"1\"/><p:nvPr/></p:nvSpPr><p:spPr><a:xfrm><a:off x=\"", box.x,
               "\" y=\"", box.y, "\"/><a:ext cx=\"", box.cx, "\" cy=\"", box.cy,
               "\"/></a:xfrm><a:prstGeom prst=\"rect\"><a:avLst/></a:prstGeom><a:noFill/></p:spPr>"
               "<p:txBody><a:bodyPr wrap=\"square\" anchor=\"",
               box.anchor, "\"><a:normAutofit/></a:bodyPr><a:lstStyle/>",
               // A text body needs at least one paragraph to be valid.
               paragraphs.empty() ? std::string_view("<a:p/>") : paragraphs, "</p:txBody></p:sp>");
}

// Expects raw text: if the caller escaped it first, an ampersand would show on the slide as
// "&amp;".
std::string text_run(std::string_view text, unsigned size, bool bold) {
    return cat("<a:r><a:rPr lang=\"en-US\" sz=\"", size, "\"", bold ? " b=\"1\"" : "",
               " dirty=\"0\"><a:solidFill><a:srgbClr val=\"", kTextColour,
               "\"/></a:solidFill></a:rPr><a:t>", xml_escape(text), "</a:t></a:r>");
}

// The baseline is in thousandths of a percent, so 30000 raises the number by 30% as a superscript.
// The source is an integer and needs no escaping.
std::string citation_run(uint64_t source, unsigned size) {
    return cat("<a:r><a:rPr lang=\"en-US\" sz=\"", size,
               "\" baseline=\"30000\" dirty=\"0\"><a:solidFill><a:srgbClr val=\"", kCitationColour,
               "\"/></a:solidFill></a:rPr><a:t>[", source, "]</a:t></a:r>");
}

// A one-run heading paragraph, aligned by its direction.
std::string heading_paragraph(std::string_view text, unsigned size) {
    // The right-to-left value closes `algn` and opens `rtl` in the middle of the string; the next
    // literal supplies the last quote. The result is algn="r" rtl="1", or plain algn="l".
    return cat("<a:p><a:pPr algn=\"", is_right_to_left(text) ? "r\" rtl=\"1" : "l", "\"/>",
               text_run(text, size, true), "</a:p>");
}

std::string slide_part(std::string_view shapes) {
    return cat(ooxml::kDeclaration, "<p:sld", namespaces(), "><p:cSld><p:spTree>", kGroupProperties,
               shapes,
               "</p:spTree></p:cSld><p:clrMapOvr><a:masterClrMapping/></p:clrMapOvr></p:sld>");
}

std::string title_slide(std::string_view title) {
    return slide_part(text_box(kCoverTitleBox, heading_paragraph(title, kTitleSize)));
}

std::string sources_slide(const DocDraft& draft, std::string_view sources_heading) {
    std::string lines;
    // Sources past the limit are left off the slide.
    const std::size_t shown = std::min(draft.sources.size(), kMaxSlideSources);
    for (std::size_t i = 0; i < shown; ++i) {
        const auto& source = draft.sources[i];
        // Made into a plain block so that source lines get the same spacing and direction test as
        // body text. The "[3] " prefix has no letters, so the title decides the direction.
        const DocBlock line{false, {DocRun::text_run(cat("[", source.number, "] ", source.title))}};
        lines += write_pptx_paragraphs(line, kSourceSize);
    }
    return slide_part(
        cat(text_box(kHeadingBox,
                     cat("<a:p>", text_run(sources_heading, kHeadingSize, true), "</a:p>")),
            text_box(kBodyBox, lines)));
}

constexpr std::string_view kSlideType =
    "application/vnd.openxmlformats-officedocument.presentationml.slide+xml";

// Part names start with a slash here, while the entry names in write_pptx do not; apart from that
// the two must match, or the part loses its type.
std::string content_types(std::size_t slides) {
    std::string out = cat(
        ooxml::content_types_open(),
        ooxml::override_type(
            "/ppt/presentation.xml",
            "application/vnd.openxmlformats-officedocument.presentationml.presentation.main+xml"),
        ooxml::override_type(
            "/ppt/slideMasters/slideMaster1.xml",
            "application/vnd.openxmlformats-officedocument.presentationml.slideMaster+xml"),
        ooxml::override_type(
            "/ppt/slideLayouts/slideLayout1.xml",
            "application/vnd.openxmlformats-officedocument.presentationml.slideLayout+xml"),
        ooxml::override_type("/ppt/theme/theme1.xml",
                             "application/vnd.openxmlformats-officedocument.theme+xml"),
        ooxml::override_type("/docProps/core.xml", ooxml::kTypeCoreProperties));
    for (std::size_t n = 1; n <= slides; ++n) {
        out += ooxml::override_type(cat("/ppt/slides/slide", n, ".xml"), kSlideType);
    }
    // Closes the tag that content_types_open left open.
    out += "</Types>";
    return out;
}

std::string relationships(std::string_view body) {
    return cat(ooxml::kDeclaration, "<Relationships xmlns=\"", ooxml::kPackageRelsNs, "\">", body,
               "</Relationships>");
}

std::string package_rels() {
    return relationships(
        cat(ooxml::relationship("rId1", ooxml::kRelOfficeDocument, "ppt/presentation.xml"),
            ooxml::relationship("rId2", ooxml::kRelCoreProperties, "docProps/core.xml")));
}

std::string presentation(std::size_t slides) {
    std::string ids;
    // Slide ids may not be below 256, and rId1 and rId2 belong to the master and the theme in
    // presentation_rels. Slide 1 therefore gets id 256 and rId3, slide 2 gets 257 and rId4. The
    // order of these elements is the order of the show.
    for (std::size_t n = 1; n <= slides; ++n)
        ids += cat("<p:sldId id=\"", 255 + n, "\" r:id=\"rId", n + 2, "\"/>");
    // Master and layout ids start at 2147483648 and share one number space, which is why the
    // layout in slide_master() has the next value.
    return cat(ooxml::kDeclaration, "<p:presentation", namespaces(),
               "><p:sldMasterIdLst><p:sldMasterId id=\"2147483648\" "
               "r:id=\"rId1\"/></p:sldMasterIdLst><p:sldIdLst>",
               ids,
               "</p:sldIdLst><p:sldSz cx=\"12192000\" cy=\"6858000\"/><p:notesSz cx=\"6858000\" "
               "cy=\"9144000\"/>"
               "</p:presentation>");
}

std::string presentation_rels(std::size_t slides) {
    std::string body =
        cat(ooxml::relationship("rId1", ooxml::kRelSlideMaster, "slideMasters/slideMaster1.xml"),
            ooxml::relationship("rId2", ooxml::kRelTheme, "theme/theme1.xml"));
    for (std::size_t n = 1; n <= slides; ++n) {
        // Targets are relative to the folder of the part that owns the relationships, here "ppt/".
        body += ooxml::relationship(cat("rId", n + 2), ooxml::kRelSlide,
                                    cat("slides/slide", n, ".xml"));
    }
    return relationships(body);
}

// Has no shapes of its own, only a background and the colour map. The background's bg1 goes
// through the map to lt1, which theme() sets to white.
std::string slide_master() {
    return cat(
        ooxml::kDeclaration, "<p:sldMaster", namespaces(),
        "><p:cSld><p:bg><p:bgRef idx=\"1001\"><a:schemeClr "
        "val=\"bg1\"/></p:bgRef></p:bg><p:spTree>",
        kGroupProperties,
        "</p:spTree></p:cSld><p:clrMap bg1=\"lt1\" tx1=\"dk1\" bg2=\"lt2\" tx2=\"dk2\" "
        "accent1=\"accent1\" "
        "accent2=\"accent2\" accent3=\"accent3\" accent4=\"accent4\" accent5=\"accent5\" "
        "accent6=\"accent6\" "
        "hlink=\"hlink\" folHlink=\"folHlink\"/><p:sldLayoutIdLst><p:sldLayoutId id=\"2147483649\" "
        "r:id=\"rId1\"/></p:sldLayoutIdLst></p:sldMaster>");
}

// rId1 is the id that the master's layout list refers to. The theme is found by its relationship
// type, so nothing quotes rId2.
std::string slide_master_rels() {
    return relationships(
        cat(ooxml::relationship("rId1", ooxml::kRelSlideLayout, "../slideLayouts/slideLayout1.xml"),
            ooxml::relationship("rId2", ooxml::kRelTheme, "../theme/theme1.xml")));
}

std::string slide_layout() {
    return cat(
        ooxml::kDeclaration, "<p:sldLayout", namespaces(),
        " type=\"blank\" preserve=\"1\"><p:cSld name=\"Blank\"><p:spTree>", kGroupProperties,
        "</p:spTree></p:cSld><p:clrMapOvr><a:masterClrMapping/></p:clrMapOvr></p:sldLayout>");
}

// Points back to the master that lists this layout; the format needs the link in both directions.
std::string slide_layout_rels() {
    return relationships(
        ooxml::relationship("rId1", ooxml::kRelSlideMaster, "../slideMasters/slideMaster1.xml"));
}

std::string colour(std::string_view element, std::string_view rgb) {
    return cat("<a:", element, "><a:srgbClr val=\"", rgb, "\"/></a:", element, ">");
}

// Each style list needs at least three entries, hence the repeated fill, the three line widths and
// the three empty effects. phClr stands for the colour given by whichever shape uses the style.
// The order of the colours is fixed by the schema as well.
std::string theme() {
    constexpr std::string_view kPhFill = "<a:solidFill><a:schemeClr val=\"phClr\"/></a:solidFill>";
    std::string lines;
    // Widths in EMU, 12700 to the point: 0.5, 1 and 1.5pt.
    for (std::string_view width : {"6350", "12700", "19050"})
        lines += cat("<a:ln w=\"", width, "\">", kPhFill, "</a:ln>");
    return cat(
        ooxml::kDeclaration, "<a:theme xmlns:a=\"", ooxml::kDrawingNs,
        "\" name=\"Fennu\"><a:themeElements><a:clrScheme name=\"Neutral\">",
        colour("dk1", "111827"), colour("lt1", "FFFFFF"), colour("dk2", "1F2937"),
        colour("lt2", "F3F4F6"), colour("accent1", "1F4E79"), colour("accent2", "2E7D6B"),
        colour("accent3", "6B7280"), colour("accent4", "9CA3AF"), colour("accent5", "374151"),
        colour("accent6", "4B5563"), colour("hlink", "1D4ED8"), colour("folHlink", "6D28D9"),
        "</a:clrScheme><a:fontScheme name=\"Neutral\"><a:majorFont><a:latin typeface=\"Aptos "
        "Display\"/>"
        "<a:ea typeface=\"\"/><a:cs typeface=\"\"/></a:majorFont><a:minorFont><a:latin "
        "typeface=\"Aptos\"/>"
        "<a:ea typeface=\"\"/><a:cs typeface=\"\"/></a:minorFont></a:fontScheme><a:fmtScheme "
        "name=\"Neutral\">"
        "<a:fillStyleLst>",
        kPhFill, kPhFill, kPhFill, "</a:fillStyleLst><a:lnStyleLst>", lines,
        "</a:lnStyleLst><a:effectStyleLst><a:effectStyle><a:effectLst/></"
        "a:effectStyle><a:effectStyle>"
        "<a:effectLst/></a:effectStyle><a:effectStyle><a:effectLst/></a:effectStyle></"
        "a:effectStyleLst>"
        "<a:bgFillStyleLst>",
        kPhFill, kPhFill, kPhFill, "</a:bgFillStyleLst></a:fmtScheme></a:themeElements></a:theme>");
}

}  // namespace

std::string write_pptx_paragraphs(const DocBlock& block, unsigned size) {
    const std::string_view direction = is_right_to_left(block) ? " algn=\"r\" rtl=\"1\"" : "";
    std::string out = "<a:p>";
    if (block.bullet) {
        // The negative indent cancels the margin for the first line, so the bullet stands at the
        // box edge and all text lines up 0.375 inch in (342900 / 914400). The schema fixes the
        // order of the children: spacing, bullet font, bullet character.
        out += cat("<a:pPr marL=\"342900\" indent=\"-342900\"", direction,
                   "><a:spcBef><a:spcPts val=\"600\"/></a:spcBef><a:buFont typeface=\"Arial\"/>"
                   "<a:buChar char=\"\u2022\"/></a:pPr>");
    } else {
        out += cat("<a:pPr", direction,
                   "><a:spcBef><a:spcPts val=\"600\"/></a:spcBef><a:buNone/></a:pPr>");
    }
    for (const auto& run : block.runs) {
        out += run.is_citation() ? citation_run(run.source, size) : text_run(run.text, size, false);
    }
    out += "</a:p>";
    return out;
}

std::string write_pptx_slide(std::string_view heading, std::span<const DocBlock> blocks) {
    std::string body;
    // first() must not be asked for more than the span holds, hence the min. Blocks past the limit
    // are left out; with no blocks, text_box supplies an empty paragraph.
    for (const auto& block : blocks.first(std::min(blocks.size(), kMaxSlideBlocks))) {
        body += write_pptx_paragraphs(block, kBodySize);
    }
    return slide_part(cat(text_box(kHeadingBox, heading_paragraph(heading, kHeadingSize)),
                          text_box(kBodyBox, body)));
}

std::expected<std::vector<uint8_t>, DocError> write_pptx(const DocDraft& draft,
                                                         std::string_view sources_heading) {
    std::vector<std::string> slides;
    slides.push_back(title_slide(draft.title));
    // The opening has no heading of its own, so its slide repeats the title.
    if (!draft.opening.empty()) slides.push_back(write_pptx_slide(draft.title, draft.opening));
    for (const auto& section : draft.sections)
        slides.push_back(write_pptx_slide(section.heading, section.blocks));
    if (!draft.sources.empty()) slides.push_back(sources_slide(draft, sources_heading));

    // Taken once the last slide is in, because every numbered list below is built from it.
    const std::size_t count = slides.size();
    std::vector<PackagePart> parts;
    // Ten fixed parts and two for each slide: three slides reserve 16. A PackagePart cannot be
    // moved, so growing the vector would copy and wipe all the parts already in it.
    parts.reserve(10 + 2 * count);
    parts.push_back({"[Content_Types].xml", content_types(count)});
    parts.push_back({"_rels/.rels", package_rels()});
    parts.push_back({"docProps/core.xml", ooxml::core_properties(draft.title)});
    parts.push_back({"ppt/presentation.xml", presentation(count)});
    parts.push_back({"ppt/_rels/presentation.xml.rels", presentation_rels(count)});
    parts.push_back({"ppt/slideMasters/slideMaster1.xml", slide_master()});
    parts.push_back({"ppt/slideMasters/_rels/slideMaster1.xml.rels", slide_master_rels()});
    parts.push_back({"ppt/slideLayouts/slideLayout1.xml", slide_layout()});
    parts.push_back({"ppt/slideLayouts/_rels/slideLayout1.xml.rels", slide_layout_rels()});
    parts.push_back({"ppt/theme/theme1.xml", theme()});
    // One string serves all slides, since a slide refers to nothing but the layout. The "../"
    // climbs out of "ppt/slides/".
    const std::string slide_rels = relationships(
        ooxml::relationship("rId1", ooxml::kRelSlideLayout, "../slideLayouts/slideLayout1.xml"));
    for (std::size_t n = 1; n <= count; ++n) {
        // File numbers start at 1 and the vector at 0. The moved-from string is not read again.
        parts.push_back({cat("ppt/slides/slide", n, ".xml"), std::move(slides[n - 1])});
        parts.push_back({cat("ppt/slides/_rels/slide", n, ".xml.rels"), slide_rels});
    }
    return write_zip_package(parts);
}

}  // namespace fennu::docs
