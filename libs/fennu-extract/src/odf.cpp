// OpenDocument text, spreadsheet and presentation packages.

#include <algorithm>

#include "archive.hpp"
#include "document_text.hpp"
#include "fennu/base/utf8.hpp"
#include "readers.hpp"
#include "xml_events.hpp"

namespace fennu::extract {
namespace {

// Extracts plain text from an OpenDocument package. The package's mimetype entry is checked
// against the requested kind first, then content.xml is read as a series of events that one
// OdfContent object turns into text. Paragraphs become lines, and table rows become lines of
// tab-separated cells. The object keeps its state between events, so they must arrive in document
// order, and its text is taken once reading has ended.
std::string_view media_type_of(platform::DocumentKind kind) {
    switch (kind.value()) {
        case platform::DocumentKind::Ods:
            return "application/vnd.oasis.opendocument.spreadsheet";
        case platform::DocumentKind::Odp:
            return "application/vnd.oasis.opendocument.presentation";
        default:
            return "application/vnd.oasis.opendocument.text";
    }
}

std::string_view trim_ascii(std::string_view s) {
    constexpr std::string_view kSpace = " \t\n\f\r";
    const auto start = s.find_first_not_of(kSpace);
    // Without this return, an all-space input would go on to substr with npos as its start, which
    // throws.
    if (start == std::string_view::npos) return {};
    return s.substr(start, s.find_last_not_of(kSpace) - start + 1);
}

class OdfContent {
  public:
    bool on_event(const XmlEvent& e) {
        apply(e);
        // False asks the reader to stop once the text is over the limit.
        return !over_text_limit(text_);
    }
    std::string take() { return std::move(text_); }

  private:
    using Kind = XmlEvent::Kind;

    bool is_paragraph(const XmlEvent& e) const { return e.name == "p" || e.name == "h"; }
    bool is_cell(const XmlEvent& e) const {
        return e.name == "table-cell" || e.name == "covered-table-cell";
    }
    // Cell text is held back until the cell ends, so that it can be trimmed and left out when
    // empty.
    std::string& sink() { return cell_ ? *cell_ : text_; }

    void apply(const XmlEvent& e) {
        if (e.starts("annotation")) {
            ++annotations_;
            return;
        }
        if (e.ends("annotation")) {
            annotations_ = std::max(0, annotations_ - 1);
            return;
        }
        // Everything inside a comment is skipped, including its paragraphs, so the counters below
        // stay as they were before it.
        if (annotations_ > 0) return;

        switch (e.kind) {
            case Kind::Start:
                if (is_paragraph(e)) {
                    ++paragraphs_;
                } else if (e.name == "table-row") {
                    cells_ = 0;
                } else if (is_cell(e)) {
                    cell_.emplace();
                }
                break;
            case Kind::End:
                if (is_paragraph(e)) {
                    paragraphs_ = std::max(0, paragraphs_ - 1);
                    // Only the end of the outermost paragraph breaks the text. In a cell it adds a
                    // space instead, so paragraphs A and B give "A B " and the row stays on one
                    // line; the trim at the cell's end drops the last space.
                    if (paragraphs_ == 0) sink() += cell_ ? ' ' : '\n';
                } else if (e.name == "table-row") {
                    if (cells_ > 0) text_ += '\n';
                } else if (is_cell(e) && cell_) {
                    const std::string_view cell = base::utf8::trim(*cell_);
                    if (!cell.empty()) {
                        // Empty cells leave no tab, so columns are not kept: a, empty, b becomes
                        // a, tab, b.
                        if (cells_ > 0) text_ += '\t';
                        text_ += cell;
                        ++cells_;
                    }
                    // Must follow the append, because the trimmed view points into this string.
                    // Until the reset, text still goes to the cell.
                    cell_.reset();
                }
                break;
            case Kind::Empty:
                if (is_paragraph(e)) {
                    if (!cell_) text_ += '\n';
                } else if (paragraphs_ > 0) {
                    if (e.name == "s") sink() += ' ';
                    if (e.name == "tab") sink() += '\t';
                    if (e.name == "line-break") sink() += '\n';
                }
                break;
            case Kind::Text:
                // Text outside paragraphs, such as indentation between elements, is dropped.
                if (paragraphs_ > 0) sink() += e.text;
                break;
        }
    }

    std::string text_;
    std::optional<std::string> cell_;
    int annotations_ = 0;
    int paragraphs_ = 0;
    std::size_t cells_ = 0;
};

}  // namespace

Outcome<std::string> odf_text(std::string_view bytes, platform::DocumentKind kind) {
    auto archive = Archive::open(bytes);
    if (!archive) return archive.failure();
    auto mimetype = archive->read("mimetype");
    if (!mimetype) return mimetype.failure();
    // A prefix test, so the template type, which adds "-template" to the document type, is
    // accepted too.
    if (!mimetype->has_value() || !trim_ascii(**mimetype).starts_with(media_type_of(kind)))
        return JobFailure::failed("not a package of this kind");
    auto content = archive->read("content.xml");
    if (!content) return content.failure();
    if (!content->has_value()) return JobFailure::failed("missing content");
    OdfContent reader;
    Status read = read_xml(**content, [&](const XmlEvent& e) { return reader.on_event(e); });
    if (!read) return read.failure();
    return reader.take();
}

}  // namespace fennu::extract
