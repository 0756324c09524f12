// Word processing, spreadsheet and presentation packages (Office Open XML).

#include <cstdint>
#include <vector>

#include "archive.hpp"
#include "document_text.hpp"
#include "fennu/base/utf8.hpp"
#include "readers.hpp"
#include "xml_events.hpp"

namespace fennu::extract {
namespace {

using Kind = XmlEvent::Kind;

// A part that must be there: absent is Failed.
Outcome<std::string> required_part(Archive& archive, std::string_view name) {
    auto part = archive.read(name);
    if (!part) return part.failure();
    if (!part->has_value()) return JobFailure::failed("missing part");
    return std::move(**part);
}

constexpr std::size_t kMaxSharedStrings = 1'000'000;

// Reads the shared string table in document order, since cells refer to a string by its position
// in this list. A workbook without the part gives an empty list, not a failure.
Outcome<std::vector<std::string>> shared_strings(Archive& archive) {
    auto part = archive.read("xl/sharedStrings.xml");
    if (!part) return part.failure();
    std::vector<std::string> strings;
    if (!part->has_value()) return strings;
    std::string current;
    std::size_t total = 0;
    bool in_t = false, phonetic = false;
    Status read = read_xml(**part, [&](const XmlEvent& e) {
        if (e.starts("si")) {
            current.clear();
        } else if (e.starts("t")) {
            in_t = true;
        } else if (e.ends("t")) {
            in_t = false;
        } else if (e.starts("rPh")) {
            // Phonetic runs hold their own "t" elements with a reading of the base text; without
            // this flag the reading would be mixed into the string.
            phonetic = true;
        } else if (e.ends("rPh")) {
            phonetic = false;
        } else if (e.kind == Kind::Text && in_t && !phonetic) {
            current += e.text;
        } else if (e.ends("si")) {
            total += current.size();
            strings.push_back(std::move(current));
            // A moved-from string has an unspecified value, so it is cleared before reuse.
            current.clear();
            // Ends the read early and keeps the strings so far; a cell that points past them
            // becomes empty in cell_text.
            if (strings.size() >= kMaxSharedStrings || total > kTextLimit) return false;
        }
        return true;
    });
    if (!read) return read.failure();
    return strings;
}

// Accepts decimal digits alone, so "-1" and "1.0" give nothing.
std::optional<std::size_t> parse_index(std::string_view digits) {
    if (digits.empty()) return std::nullopt;
    std::size_t value = 0;
    for (char c : digits) {
        if (c < '0' || c > '9') return std::nullopt;
        // Below this bound value * 10 + 9 still fits, so the next line cannot overflow whatever
        // the digit is.
        if (value > (SIZE_MAX - 9) / 10) return std::nullopt;
        value = value * 10 + static_cast<std::size_t>(c - '0');
    }
    return value;
}

// Turns a cell's raw value into text by its type attribute. Booleans and shared strings are
// translated; other types, or no type, return the buffer as it is, so a number appears as stored,
// without its display format.
std::string cell_text(const std::optional<std::string>& type, const std::string& buffer,
                      const std::vector<std::string>& strings) {
    if (type == "b") {
        const std::string_view v = base::utf8::trim(buffer);
        if (v == "0") return "FALSE";
        if (v == "1") return "TRUE";
        return {};
    }
    if (type == "s") {
        const auto index = parse_index(base::utf8::trim(buffer));
        // A bad index drops this cell and does not fail the whole workbook.
        if (!index || *index >= strings.size()) return {};
        return strings[*index];
    }
    return buffer;
}

// Appends one sheet to the caller's text, a line for each row that has text. Since the text is
// shared by all sheets, the limit covers them together. Empty cells leave no tab, so a value's
// position in the line does not tell its column.
Status worksheet_text(std::string_view xml, const std::vector<std::string>& strings,
                      std::string& text) {
    std::size_t cells = 0;
    std::optional<std::string> type;
    std::string buffer;
    bool in_value = false, in_inline = false;
    return read_xml(xml, [&](const XmlEvent& e) {
        if (e.starts("row")) {
            cells = 0;
        } else if (e.ends("row")) {
            if (cells > 0) text += '\n';
        } else if (e.starts("c")) {
            type = e.attribute("t");
            // Cleared at the start of each cell, or a cell without a value would repeat the one
            // before it.
            buffer.clear();
        } else if (e.starts("v")) {
            in_value = true;
        } else if (e.ends("v")) {
            in_value = false;
        } else if (e.starts("is")) {
            in_inline = true;
        } else if (e.ends("is")) {
            // Text counts only inside "v" or "is", which keeps formulas out of the output.
            in_inline = false;
        } else if (e.kind == Kind::Text && (in_value || in_inline)) {
            buffer += e.text;
        } else if (e.ends("c")) {
            const std::string cell = cell_text(type, buffer, strings);
            if (!cell.empty()) {
                if (cells > 0) text += '\t';
                text += cell;
                ++cells;
            }
        }
        return !over_text_limit(text);
    });
}

// Runs of "t" text, paragraphs ended by line breaks; shared by slides and documents.
struct RunText {
    // A reference, so the caller's string must outlive this object. The caller may also append to
    // it between events, as docx_text does for tabs.
    std::string& text;
    bool in_t = false;

    void apply(const XmlEvent& e) {
        if (e.starts("t")) {
            in_t = true;
        } else if (e.ends("t")) {
            in_t = false;
        } else if (e.kind == Kind::Text && in_t) {
            text += e.text;
        } else if (e.ends("p") || e.empty("br")) {
            text += '\n';
        }
    }
};

}  // namespace

Outcome<std::string> docx_text(std::string_view bytes) {
    auto archive = Archive::open(bytes);
    if (!archive) return archive.failure();
    auto document = required_part(*archive, "word/document.xml");
    if (!document) return document.failure();
    std::string text;
    RunText runs{text};
    // Tab stops in paragraph properties are empty "tab" elements too, but not text.
    int tab_stops = 0;
    // Tabs and "cr" breaks are handled here first; other events go to the shared run reader, which
    // adds text, paragraph ends and "br" breaks.
    Status read = read_xml(*document, [&](const XmlEvent& e) {
        if (e.starts("tabs")) {
            ++tab_stops;
        } else if (e.ends("tabs")) {
            tab_stops = std::max(0, tab_stops - 1);
        } else if (e.empty("tab")) {
            if (tab_stops == 0) text += '\t';
        } else if (e.empty("cr")) {
            text += '\n';
        } else {
            runs.apply(e);
        }
        return !over_text_limit(text);
    });
    if (!read) return read.failure();
    return text;
}

Outcome<std::string> pptx_text(std::string_view bytes) {
    auto archive = Archive::open(bytes);
    if (!archive) return archive.failure();
    // The part is read only to make sure that it is there; its content is not used.
    if (auto presentation = required_part(*archive, "ppt/presentation.xml"); !presentation)
        return presentation.failure();
    auto slides = numbered_entries(*archive, "ppt/slides/slide");
    if (!slides) return slides.failure();
    std::string text;
    for (const NumberedEntry& slide : *slides) {
        auto part = archive->read(slide.name);
        if (!part) return part.failure();
        if (!part->has_value()) continue;
        // Paragraphs already end in a line break, so this one makes an empty line between slides.
        // Nothing is added while the text is empty, so the output does not begin with it.
        if (!text.empty()) text += '\n';
        // A new reader for each slide, so an open "t" state cannot carry over from the last one.
        RunText runs{text};
        Status read = read_xml(**part, [&](const XmlEvent& e) {
            runs.apply(e);
            return !over_text_limit(text);
        });
        if (!read) return read.failure();
        // The callback can stop only the current slide; this check keeps the next ones from being
        // read.
        if (over_text_limit(text)) break;
    }
    return text;
}

Outcome<std::string> xlsx_text(std::string_view bytes) {
    auto archive = Archive::open(bytes);
    if (!archive) return archive.failure();
    if (auto workbook = required_part(*archive, "xl/workbook.xml"); !workbook)
        return workbook.failure();
    // Needed before any sheet, because cells of type "s" hold just an index into this list.
    auto strings = shared_strings(*archive);
    if (!strings) return strings.failure();
    auto sheets = numbered_entries(*archive, "xl/worksheets/sheet");
    if (!sheets) return sheets.failure();
    std::string text;
    for (const NumberedEntry& sheet : *sheets) {
        auto part = archive->read(sheet.name);
        if (!part) return part.failure();
        if (!part->has_value()) continue;
        if (!text.empty()) text += '\n';
        if (Status read = worksheet_text(**part, *strings, text); !read) return read.failure();
        // As for slides, the limit has to end the loop over sheets as well as the read of one
        // sheet.
        if (over_text_limit(text)) break;
    }
    return text;
}

}  // namespace fennu::extract
