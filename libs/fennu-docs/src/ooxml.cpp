/*
 * Small builders for the XML that Office packages share. Only the title is escaped; the other
 * arguments go into attributes as they are, so callers must pass text without quotes, ampersands
 * or angle brackets.
 */
#include "ooxml.hpp"

#include "fennu/base/strcat.hpp"
#include "package.hpp"

namespace fennu::docs::ooxml {

using base::cat;

// Leaves the Types element open: the caller appends its overrides and then the closing tag.
std::string content_types_open() {
    return cat(kDeclaration, "<Types xmlns=\"", kContentTypesNs,
               "\"><Default Extension=\"rels\" ContentType=\"", kTypeRelationships,
               "\"/><Default Extension=\"xml\" ContentType=\"", kTypeXml, "\"/>");
}

std::string relationship(std::string_view id, std::string_view type, std::string_view target) {
    return cat("<Relationship Id=\"", id, "\" Type=\"", type, "\" Target=\"", target, "\"/>");
}

std::string override_type(std::string_view part_name, std::string_view content_type) {
    return cat("<Override PartName=\"", part_name, "\" ContentType=\"", content_type, "\"/>");
}

std::string core_properties(std::string_view title) {
    return cat(kDeclaration, "<cp:coreProperties xmlns:cp=\"", kCorePropertiesNs, "\" xmlns:dc=\"",
               kDublinCoreNs, "\"><dc:title>", xml_escape(title),
               "</dc:title></cp:coreProperties>");
}

}  // namespace fennu::docs::ooxml
