/*
 * Supplies the fixed strings and the small XML builders from which a package's plumbing is
 * assembled: content types, relationships and core properties. The constants fall into groups that
 * are not interchangeable: XML namespaces, relationship types and content types. A writer starts
 * with content_types_open, appends an override_type for each part whose type its extension does
 * not settle, and closes the `Types` tag itself.
 */
#pragma once
// Namespaces, relationship types and parts shared by the DOCX and PPTX writers (transitional
// ECMA-376 and the Open Packaging Conventions).

#include <string>
#include <string_view>

namespace fennu::docs::ooxml {

// Has to be the very first thing in a part, because XML allows nothing, not even a space, before
// the declaration.
inline constexpr std::string_view kDeclaration =
    "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n";

inline constexpr std::string_view kContentTypesNs =
    "http://schemas.openxmlformats.org/package/2006/content-types";
// Namespace of the `Relationships` element itself. The similar kRelationshipsNs is the one behind
// `r:id` attributes; with the two swapped, references between parts no longer resolve.
inline constexpr std::string_view kPackageRelsNs =
    "http://schemas.openxmlformats.org/package/2006/relationships";
inline constexpr std::string_view kCorePropertiesNs =
    "http://schemas.openxmlformats.org/package/2006/metadata/core-properties";
inline constexpr std::string_view kDublinCoreNs = "http://purl.org/dc/elements/1.1/";
inline constexpr std::string_view kWordNs =
    "http://schemas.openxmlformats.org/wordprocessingml/2006/main";
inline constexpr std::string_view kDrawingNs =
    "http://schemas.openxmlformats.org/drawingml/2006/main";
inline constexpr std::string_view kRelationshipsNs =
    "http://schemas.openxmlformats.org/officeDocument/2006/relationships";
inline constexpr std::string_view kPresentationNs =
    "http://schemas.openxmlformats.org/presentationml/2006/main";

// Readers find the main part by following this type from the package's root relationships, not by
// a fixed path.
inline constexpr std::string_view kRelOfficeDocument =
    "http://schemas.openxmlformats.org/officeDocument/2006/relationships/officeDocument";
inline constexpr std::string_view kRelCoreProperties =
    "http://schemas.openxmlformats.org/package/2006/relationships/metadata/core-properties";
inline constexpr std::string_view kRelStyles =
    "http://schemas.openxmlformats.org/officeDocument/2006/relationships/styles";
inline constexpr std::string_view kRelSlideMaster =
    "http://schemas.openxmlformats.org/officeDocument/2006/relationships/slideMaster";
inline constexpr std::string_view kRelSlideLayout =
    "http://schemas.openxmlformats.org/officeDocument/2006/relationships/slideLayout";
inline constexpr std::string_view kRelSlide =
    "http://schemas.openxmlformats.org/officeDocument/2006/relationships/slide";
inline constexpr std::string_view kRelTheme =
    "http://schemas.openxmlformats.org/officeDocument/2006/relationships/theme";

inline constexpr std::string_view kTypeRelationships =
    "application/vnd.openxmlformats-package.relationships+xml";
inline constexpr std::string_view kTypeXml = "application/xml";
// Given through an override, since the part's .xml extension alone would not tell it from other
// XML.
inline constexpr std::string_view kTypeCoreProperties =
    "application/vnd.openxmlformats-package.core-properties+xml";

// The two defaults every package's "[Content_Types].xml" starts with, after the opening `Types`
// tag.
std::string content_types_open();

// `<Relationship Id=".." Type=".." Target=".."/>`.
std::string relationship(std::string_view id, std::string_view type, std::string_view target);

// `<Override PartName=".." ContentType=".."/>`.
std::string override_type(std::string_view part_name, std::string_view content_type);

// "docProps/core.xml": the title only, no author or dates.
std::string core_properties(std::string_view title);

}  // namespace fennu::docs::ooxml
