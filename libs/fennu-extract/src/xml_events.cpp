#include "xml_events.hpp"

#include <libxml/parser.h>
#include <libxml/xmlerror.h>
#include <libxml/xmlreader.h>

#include <climits>
#include <memory>
#include <optional>
#include <string>

namespace fennu::extract {
namespace {

void ignore_generic_error(void*, const char*, ...) {}
void ignore_structured_error(void*, xmlErrorPtr) {}
void ignore_reader_error(void*, const char*, xmlParserSeverities, xmlTextReaderLocatorPtr) {}

// The helper writes nothing to standard error, and libxml2 would.
void init_libxml() {
    static const bool initialised = [] {
        xmlInitParser();
        xmlSetGenericErrorFunc(nullptr, ignore_generic_error);
        xmlSetStructuredErrorFunc(nullptr, ignore_structured_error);
        return true;
    }();
    (void)initialised;
}

struct ReaderCloser {
    void operator()(xmlTextReaderPtr reader) const { xmlFreeTextReader(reader); }
};

// A byte of an XML name; any byte of a multi-byte character counts.
bool is_name_byte(char c, bool first) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c == ':' ||
        static_cast<unsigned char>(c) >= 0x80)
        return true;
    return !first && ((c >= '0' && c <= '9') || c == '-' || c == '.');
}

// The length of a reference to an entity other than the five predefined ones at the start of
// `text` ("&name;"), else 0.
std::size_t undeclared_reference(std::string_view text) {
    std::size_t end = 1;
    while (end < text.size() && is_name_byte(text[end], end == 1)) ++end;
    if (end == 1 || end >= text.size() || text[end] != ';') return 0;
    const std::string_view name = text.substr(1, end - 1);
    for (std::string_view known : {"lt", "gt", "amp", "apos", "quot"})
        if (name == known) return 0;
    return end + 1;
}

// With DOCTYPE refused no entity can be declared, and libxml2 fails the whole part on a reference
// to an undeclared one: such references are dropped before parsing, the text around them kept.
// Comments, CDATA sections and processing instructions are passed over, since "&" in them is no
// reference. Nothing when there is nothing to drop.
std::optional<std::string> without_undeclared_entities(std::string_view xml) {
    std::optional<std::string> out;
    std::size_t copied = 0;
    std::size_t pos = 0;
    while ((pos = xml.find_first_of("<&", pos)) != std::string_view::npos) {
        const std::string_view rest = xml.substr(pos);
        if (rest[0] == '<') {
            std::string_view close;
            if (rest.starts_with("<!--"))
                close = "-->";
            else if (rest.starts_with("<![CDATA["))
                close = "]]>";
            else if (rest.starts_with("<?"))
                close = "?>";
            else if (rest.starts_with("<!"))
                break;  // a DOCTYPE, which fails the part anyway
            else {
                ++pos;
                continue;
            }
            const std::size_t end = xml.find(close, pos + 2);
            if (end == std::string_view::npos) break;
            pos = end + close.size();
            continue;
        }
        const std::size_t length = undeclared_reference(rest);
        if (length == 0) {
            ++pos;
            continue;
        }
        if (!out) out.emplace().reserve(xml.size());
        out->append(xml.substr(copied, pos - copied));
        pos += length;
        copied = pos;
    }
    if (out) out->append(xml.substr(copied));
    return out;
}

std::string_view local_name(const xmlChar* name) {
    std::string_view qualified = name ? reinterpret_cast<const char*>(name) : "";
    if (const auto colon = qualified.find(':'); colon != std::string_view::npos)
        qualified.remove_prefix(colon + 1);
    return qualified;
}

}  // namespace

Status read_xml(std::string_view xml, const std::function<bool(const XmlEvent&)>& on_event) {
    init_libxml();
    if (xml.size() > INT_MAX) return JobFailure::too_large();
    const std::optional<std::string> kept = without_undeclared_entities(xml);
    if (kept) xml = *kept;
    // Deliberately absent: XML_PARSE_NOENT (entity substitution), XML_PARSE_DTDLOAD,
    // XML_PARSE_DTDATTR, XML_PARSE_DTDVALID, XML_PARSE_XINCLUDE and XML_PARSE_HUGE, whose default
    // limits on depth and node sizes we keep.
    constexpr int kOptions = XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING;
    std::unique_ptr<xmlTextReader, ReaderCloser> reader(
        xmlReaderForMemory(xml.data(), static_cast<int>(xml.size()), nullptr, nullptr, kOptions));
    if (!reader) return JobFailure::failed("could not read XML");
    xmlTextReaderSetErrorHandler(reader.get(), ignore_reader_error, nullptr);

    xmlTextReaderPtr r = reader.get();
    XmlEvent event{};
    event.attribute = [r](const char* attr) -> std::optional<std::string> {
        xmlChar* value = xmlTextReaderGetAttribute(r, reinterpret_cast<const xmlChar*>(attr));
        if (value == nullptr) return std::nullopt;
        std::string copy(reinterpret_cast<const char*>(value));
        xmlFree(value);
        return copy;
    };
    for (;;) {
        const int step = xmlTextReaderRead(r);
        if (step < 0) return JobFailure::failed("malformed XML");
        if (step == 0) return done();
        switch (xmlTextReaderNodeType(r)) {
            case XML_READER_TYPE_DOCUMENT_TYPE:
                return JobFailure::failed("XML with a DOCTYPE");
            case XML_READER_TYPE_ELEMENT:
                event.kind = xmlTextReaderIsEmptyElement(r) == 1 ? XmlEvent::Kind::Empty
                                                                 : XmlEvent::Kind::Start;
                event.name = local_name(xmlTextReaderConstName(r));
                event.text = {};
                break;
            case XML_READER_TYPE_END_ELEMENT:
                event.kind = XmlEvent::Kind::End;
                event.name = local_name(xmlTextReaderConstName(r));
                event.text = {};
                break;
            case XML_READER_TYPE_TEXT:
            case XML_READER_TYPE_WHITESPACE:
            case XML_READER_TYPE_SIGNIFICANT_WHITESPACE: {
                const xmlChar* value = xmlTextReaderConstValue(r);
                event.kind = XmlEvent::Kind::Text;
                event.name = {};
                event.text = value ? reinterpret_cast<const char*>(value) : "";
                break;
            }
            default:
                continue;
        }
        if (!on_event(event)) return done();
    }
}

}  // namespace fennu::extract
