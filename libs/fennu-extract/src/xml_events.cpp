#include "xml_events.hpp"

#include <libxml/parser.h>
#include <libxml/xmlerror.h>
#include <libxml/xmlreader.h>

#include <climits>
#include <memory>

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
