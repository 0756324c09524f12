#pragma once
// Builds ZIP packages byte by byte for the tests, including ones that lie about themselves.

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace fennu::extract::testing {

struct ZipEntry {
    ZipEntry(std::string entry_name, std::string entry_data, bool deflated = true)
        : name(std::move(entry_name)), data(std::move(entry_data)), deflate(deflated) {}

    std::string name;
    std::string data;
    bool deflate = true;
    // Overrides of what the headers declare.
    std::optional<std::uint32_t> declared_size;
    std::uint16_t flags = 0;
    std::uint16_t method_override = 0;  // 0: stored or deflate as chosen
};

std::string make_zip(const std::vector<ZipEntry>& entries);

// Common packages: the given parts plus the bookkeeping parts each kind requires.
std::string make_docx(const std::string& body_xml);
std::string make_xlsx(const std::vector<std::string>& sheets,
                      const std::string& shared_strings = "");
std::string make_pptx(const std::vector<std::string>& slides);
std::string make_odf(const std::string& mimetype, const std::string& body_xml);

}  // namespace fennu::extract::testing
