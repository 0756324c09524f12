/*
 * Builds the Word package by joining XML text. write_docx fills six parts, and document() walks
 * the draft in reading order: title, opening, sections, then sources. Each paragraph names a style
 * by id, so the ids used there and those defined in styles() must stay the same. The relationship
 * parts tie the pieces together by path, so renaming a part means changing its relationship, and
 * its content type override where it has one.
 */
#include "fennu/docs/docx.hpp"

#include <array>

#include "fennu/base/strcat.hpp"
#include "ooxml.hpp"
#include "package.hpp"

namespace fennu::docs {

namespace {

using base::cat;

// Part names here start with a slash, while the entry names in write_docx do not. The relationship
// parts need no override because the default for the rels extension covers them.
std::string content_types() {
    return cat(
        ooxml::content_types_open(),
        ooxml::override_type(
            "/word/document.xml",
            "application/vnd.openxmlformats-officedocument.wordprocessingml.document.main+xml"),
        ooxml::override_type(
            "/word/styles.xml",
            "application/vnd.openxmlformats-officedocument.wordprocessingml.styles+xml"),
        ooxml::override_type("/docProps/core.xml", ooxml::kTypeCoreProperties), "</Types>");
}

// Targets are relative to the package root, so they carry the word/ and docProps/ folders.
std::string package_rels() {
    return cat(ooxml::kDeclaration, "<Relationships xmlns=\"", ooxml::kPackageRelsNs, "\">",
               ooxml::relationship("rId1", ooxml::kRelOfficeDocument, "word/document.xml"),
               ooxml::relationship("rId2", ooxml::kRelCoreProperties, "docProps/core.xml"),
               "</Relationships>");
}

// These targets are relative to the folder of document.xml, so styles.xml here means
// word/styles.xml.
std::string document_rels() {
    return cat(ooxml::kDeclaration, "<Relationships xmlns=\"", ooxml::kPackageRelsNs, "\">",
               ooxml::relationship("rId1", ooxml::kRelStyles, "styles.xml"), "</Relationships>");
}

// Font sizes are in half-points, so 22 gives 11 pt text and 40 a 20 pt title. Spacing and indents
// are in twentieths of a point: 160 is 8 pt. Automatic line spacing counts in 240ths of a line, so
// 276 is 1.15 lines. ListBullet and Source pair a left indent with an equal hanging indent, which
// starts the first line at the margin and sets wrapped lines in by 18 pt.
std::string styles() {
    return cat(ooxml::kDeclaration, "<w:styles xmlns:w=\"", ooxml::kWordNs, "\">",
               "<w:docDefaults><w:rPrDefault><w:rPr>"
               "<w:rFonts w:ascii=\"Aptos\" w:hAnsi=\"Aptos\" w:eastAsia=\"Aptos\" w:cs=\"Aptos\"/>"
               "<w:sz w:val=\"22\"/><w:szCs w:val=\"22\"/><w:lang w:val=\"en-US\"/>"
               "</w:rPr></w:rPrDefault><w:pPrDefault><w:pPr>"
               "<w:spacing w:after=\"160\" w:line=\"276\" w:lineRule=\"auto\"/>"
               "</w:pPr></w:pPrDefault></w:docDefaults>",
               "<w:style w:type=\"paragraph\" w:default=\"1\" w:styleId=\"Normal\">"
               "<w:name w:val=\"Normal\"/><w:qFormat/></w:style>",
               "<w:style w:type=\"paragraph\" w:styleId=\"Title\">"
               "<w:name w:val=\"Title\"/><w:basedOn w:val=\"Normal\"/><w:next "
               "w:val=\"Normal\"/><w:qFormat/>"
               "<w:pPr><w:spacing w:after=\"240\"/></w:pPr>"
               "<w:rPr><w:b/><w:sz w:val=\"40\"/><w:szCs w:val=\"40\"/></w:rPr></w:style>",
               "<w:style w:type=\"paragraph\" w:styleId=\"Heading1\">"
               "<w:name w:val=\"heading 1\"/><w:basedOn w:val=\"Normal\"/><w:next "
               "w:val=\"Normal\"/><w:qFormat/>"
               "<w:pPr><w:keepNext/><w:spacing w:before=\"280\" w:after=\"100\"/><w:outlineLvl "
               "w:val=\"0\"/></w:pPr>"
               "<w:rPr><w:b/><w:sz w:val=\"28\"/><w:szCs w:val=\"28\"/></w:rPr></w:style>",
               "<w:style w:type=\"paragraph\" w:styleId=\"ListBullet\">"
               "<w:name w:val=\"List Bullet\"/><w:basedOn w:val=\"Normal\"/>"
               "<w:pPr><w:spacing w:after=\"80\"/><w:ind w:left=\"360\" "
               "w:hanging=\"360\"/></w:pPr></w:style>",
               "<w:style w:type=\"paragraph\" w:styleId=\"Source\">"
               "<w:name w:val=\"Source\"/><w:basedOn w:val=\"Normal\"/>"
               "<w:pPr><w:spacing w:after=\"60\"/><w:ind w:left=\"360\" w:hanging=\"360\"/></w:pPr>"
               "<w:rPr><w:sz w:val=\"20\"/><w:szCs w:val=\"20\"/><w:color "
               "w:val=\"555555\"/></w:rPr></w:style>",
               "</w:styles>");
}

// The style reference has to come first among the paragraph properties, since the schema fixes
// their order.
void paragraph_properties(std::string& out, std::string_view style, bool rtl) {
    out += cat("<w:pPr><w:pStyle w:val=\"", style, "\"/>");
    if (rtl) out += "<w:bidi/>";
    out += "</w:pPr>";
}

// Runs next to a citation may begin or end with a space. Without the preserve attribute those
// spaces could be lost and the words would touch the citation mark.
void text_run(std::string& out, std::string_view text) {
    out += cat("<w:r><w:t xml:space=\"preserve\">", xml_escape(text), "</w:t></w:r>");
}

// A paragraph of one style and one run; `direction_text` decides right-to-left.
void write_docx_paragraph(std::string& out, std::string_view style, std::string_view text,
                          std::string_view direction_text) {
    out += "<w:p>";
    paragraph_properties(out, style, is_right_to_left(direction_text));
    text_run(out, text);
    out += "</w:p>";
}

void write_docx_block(std::string& out, const DocBlock& block) {
    out += "<w:p>";
    // One direction is chosen for the whole block, from all its runs together. The tab after the
    // bullet moves the text to the hanging indent of ListBullet, so wrapped lines align with it.
    paragraph_properties(out, block.bullet ? "ListBullet" : "Normal", is_right_to_left(block));
    // The bullet is literal text so that no numbering definitions are needed.
    if (block.bullet) out += "<w:r><w:t xml:space=\"preserve\">\u2022\t</w:t></w:r>";
    for (const auto& run : block.runs) {
        // The number is written in superscript brackets, such as [3], matching the prefix in the
        // source list. It is an integer and needs no escaping.
        if (run.is_citation()) {
            out += cat("<w:r><w:rPr><w:vertAlign w:val=\"superscript\"/></w:rPr><w:t>[", run.source,
                       "]</w:t></w:r>");
        } else {
            text_run(out, run.text);
        }
    }
    out += "</w:p>";
}

std::string document(const DocDraft& draft, std::string_view sources_heading) {
    std::string out =
        cat(ooxml::kDeclaration, "<w:document xmlns:w=\"", ooxml::kWordNs, "\"><w:body>");
    write_docx_paragraph(out, "Title", draft.title, draft.title);
    for (const auto& block : draft.opening) write_docx_block(out, block);
    for (const auto& section : draft.sections) {
        // A section may have blocks but no heading, for example when its heading line held only a
        // citation. Its blocks are still written, without an empty heading paragraph.
        if (!section.heading.empty())
            write_docx_paragraph(out, "Heading1", section.heading, section.heading);
        for (const auto& block : section.blocks) write_docx_block(out, block);
    }
    // The test keeps a heading from standing over an empty list.
    if (!draft.sources.empty()) {
        write_docx_paragraph(out, "Heading1", sources_heading, sources_heading);
        for (const auto& source : draft.sources) {
            // The direction comes from the title alone, so the added number prefix has no part in
            // it.
            write_docx_paragraph(out, "Source", cat("[", source.number, "] ", source.title),
                                 source.title);
        }
    }
    // The section properties must be the last element of the body. The page size is A4 in
    // twentieths of a point: 11906 / 20 is about 595 pt, or 210 mm.
    out +=
        "<w:sectPr><w:pgSz w:w=\"11906\" w:h=\"16838\"/>"
        "<w:pgMar w:top=\"1418\" w:right=\"1418\" w:bottom=\"1418\" w:left=\"1418\" "
        "w:header=\"709\" "
        "w:footer=\"709\" w:gutter=\"0\"/></w:sectPr></w:body></w:document>";
    return out;
}

}  // namespace

std::expected<std::vector<uint8_t>, DocError> write_docx(const DocDraft& draft,
                                                         std::string_view sources_heading) {
    // All parts are complete strings before the ZIP writer runs, so an error from it leaves no
    // partial result.
    const std::array<PackagePart, 6> parts{{
        {"[Content_Types].xml", content_types()},
        {"_rels/.rels", package_rels()},
        {"word/_rels/document.xml.rels", document_rels()},
        {"word/document.xml", document(draft, sources_heading)},
        {"word/styles.xml", styles()},
        {"docProps/core.xml", ooxml::core_properties(draft.title)},
    }};
    return write_zip_package(parts);
}

}  // namespace fennu::docs
