#pragma once
// Pieces shared by the document writers: the Office Open XML package (a ZIP archive built in memory
// with fixed header fields, so the same parts always give the same bytes), XML escaping and the
// per-paragraph right-to-left test.

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "fennu/docs/draft.hpp"

namespace fennu::docs {

// One entry of a package: a relative name without a leading slash ("word/document.xml") and its
// bytes.
struct PackagePart {
    std::string name;
    std::string bytes;
    // The parts carry the document's text: overwritten with zeros when released.
    ~PackagePart();
};

// The archive of the parts in list order, or why it cannot be written.
[[nodiscard]] std::expected<std::vector<uint8_t>, DocError> write_zip_package(
    std::span<const PackagePart> parts);

// Escapes the five XML specials and drops what XML 1.0 cannot carry (controls other than tab, line
// feed and carriage return; U+FFFE and U+FFFF). Invalid UTF-8 comes out as U+FFFD.
std::string xml_escape(std::string_view text);

// True when the first alphabetic character lies in a right-to-left script block (Hebrew, Arabic,
// Syriac, Thaana and related presentation forms).
bool is_right_to_left(std::string_view text);

// The test applied to a block: its text runs in order; citations are skipped.
bool is_right_to_left(const DocBlock& block);

}  // namespace fennu::docs
