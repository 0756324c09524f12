/*
 * Parses the text with a fresh libxml2 context, without network access or printed messages, and
 * reports whether it is well-formed.
 */
#pragma once
// Well-formedness (namespaces included) of an XML part, checked with libxml2.

#include <string_view>

#include <libxml/parser.h>

namespace fennu::docs::testing {

inline bool xml_well_formed(std::string_view xml) {
    xmlParserCtxtPtr ctxt = xmlNewParserCtxt();
    if (ctxt == nullptr) return false;
    xmlDocPtr doc =
        xmlCtxtReadMemory(ctxt, xml.data(), static_cast<int>(xml.size()), "part.xml", "UTF-8",
                          XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING);
    // An undeclared prefix clears nsWellFormed alone, hence both flags. They are read before the
    // context is freed; the document needs its own release.
    const bool ok = doc != nullptr && ctxt->wellFormed && ctxt->nsWellFormed;
    if (doc != nullptr) xmlFreeDoc(doc);
    xmlFreeParserCtxt(ctxt);
    return ok;
}

}  // namespace fennu::docs::testing
