/*
 * Builds ZIP archives in memory, and small office packages on top of them. Each entry is written
 * twice from the same values: a local header followed by its data goes into one string, a central
 * directory record into another. The two are joined at the end and closed with the end record.
 * Overrides in an entry go into both headers unchecked, so an archive can declare something its
 * data does not match. The package builders only wrap the caller's XML in the parts around it and
 * pass the list on.
 */
#include "zip_writer.hpp"

#include <zlib.h>

#include <stdexcept>

namespace fennu::extract::testing {
namespace {

// Low byte first, as ZIP requires. Bits above the lower 16 are dropped: 0x12345 is written as 45
// 23.
void put16(std::string& out, std::uint32_t v) {
    out += static_cast<char>(v & 0xff);
    out += static_cast<char>((v >> 8) & 0xff);
}

void put32(std::string& out, std::uint32_t v) {
    put16(out, v & 0xffff);
    put16(out, v >> 16);
}

std::string raw_deflate(const std::string& data) {
    z_stream z{};
    // The negative window size selects raw deflate without the zlib header and checksum, which is
    // the form ZIP entries use.
    if (deflateInit2(&z, 1, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK)
        throw std::runtime_error("deflateInit2");
    // deflateBound gives the largest size the result can have, so a single call with Z_FINISH is
    // enough. The buffer is cut to the real length afterwards.
    std::string out(deflateBound(&z, data.size()), '\0');
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    z.avail_in = static_cast<uInt>(data.size());
    z.next_out = reinterpret_cast<Bytef*>(out.data());
    z.avail_out = static_cast<uInt>(out.size());
    if (deflate(&z, Z_FINISH) != Z_STREAM_END) throw std::runtime_error("deflate");
    out.resize(z.total_out);
    deflateEnd(&z);
    return out;
}

}  // namespace

std::string make_zip(const std::vector<ZipEntry>& entries) {
    std::string body, central;
    for (const ZipEntry& e : entries) {
        const std::string stored = e.deflate ? raw_deflate(e.data) : e.data;
        // An override changes only the number in the headers; the data still follows `deflate`.
        // With an override of 5 and `deflate` true, the headers say 5 over deflated bytes.
        const std::uint16_t method = e.method_override ? e.method_override : (e.deflate ? 8 : 0);
        // ZIP defines the checksum over the uncompressed data, so it is taken from `data` and not
        // from `stored`.
        const auto crc = static_cast<std::uint32_t>(crc32(
            0, reinterpret_cast<const Bytef*>(e.data.data()), static_cast<uInt>(e.data.size())));
        // Replaces only the uncompressed size. The compressed size stays the real one, so the
        // data's end can still be found. A declared size of 0 counts as an override too.
        const std::uint32_t size =
            e.declared_size.value_or(static_cast<std::uint32_t>(e.data.size()));
        // Must be taken before the local header is appended, since the central record points at
        // that header's first byte. After a first entry named "a" with 3 stored bytes, the second
        // offset is 30 + 1 + 3 = 34.
        const auto offset = static_cast<std::uint32_t>(body.size());

        put32(body, 0x04034b50);
        put16(body, 20);
        put16(body, e.flags);
        put16(body, method);
        put32(body, 0);  // time and date
        put32(body, crc);
        put32(body, static_cast<std::uint32_t>(stored.size()));
        put32(body, size);
        put16(body, static_cast<std::uint32_t>(e.name.size()));
        put16(body, 0);
        body += e.name;
        body += stored;

        put32(central, 0x02014b50);
        put16(central, 20);
        put16(central, 20);
        put16(central, e.flags);
        put16(central, method);
        put32(central, 0);
        put32(central, crc);
        put32(central, static_cast<std::uint32_t>(stored.size()));
        put32(central, size);
        put16(central, static_cast<std::uint32_t>(e.name.size()));
        put32(central, 0);  // extra and comment lengths
        put32(central, 0);  // disk, internal attributes
        put32(central, 0);  // external attributes
        put32(central, offset);
        central += e.name;
    }
    // The local part has to come first: the recorded offsets count from its start, and its length
    // is the directory's offset in the end record.
    std::string out = body + central;
    put32(out, 0x06054b50);
    put32(out, 0);
    // The field has 16 bits, so larger counts are held at 65535; 70000 would otherwise wrap to
    // 4464.
    const auto count = static_cast<std::uint32_t>(std::min<std::size_t>(entries.size(), 0xffff));
    put16(out, count);
    put16(out, count);
    put32(out, static_cast<std::uint32_t>(central.size()));
    put32(out, static_cast<std::uint32_t>(body.size()));
    put16(out, 0);
    return out;
}

// `body_xml` is inserted as it is, without escaping, so it must already be markup.
std::string make_docx(const std::string& body_xml) {
    return make_zip({
        {"[Content_Types].xml", "<Types/>"},
        {"word/document.xml",
         "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>"
         "<w:document xmlns:w=\"http://schemas.openxmlformats.org/wordprocessingml/2006/main\">"
         "<w:body>" +
             body_xml + "</w:body></w:document>"},
    });
}

std::string make_xlsx(const std::vector<std::string>& sheets, const std::string& shared_strings) {
    const std::string ns = "xmlns=\"http://schemas.openxmlformats.org/spreadsheetml/2006/main\"";
    std::vector<ZipEntry> entries = {{"xl/workbook.xml", "<workbook " + ns + "/>"}};
    // With no shared strings the part is left out altogether instead of being written empty.
    if (!shared_strings.empty())
        entries.push_back({"xl/sharedStrings.xml", "<sst " + ns + ">" + shared_strings + "</sst>"});
    for (std::size_t i = 0; i < sheets.size(); ++i)
        entries.push_back(
            {"xl/worksheets/sheet" + std::to_string(i + 1) + ".xml",
             "<worksheet " + ns + "><sheetData>" + sheets[i] + "</sheetData></worksheet>"});
    return make_zip(entries);
}

// Slides are numbered from 1 in list order. The prefixes are bound to the short names "p" and "a",
// so only a reader that goes by prefix or local name recognises the elements.
std::string make_pptx(const std::vector<std::string>& slides) {
    std::vector<ZipEntry> entries = {{"ppt/presentation.xml", "<p:presentation xmlns:p=\"p\"/>"}};
    for (std::size_t i = 0; i < slides.size(); ++i)
        entries.push_back({"ppt/slides/slide" + std::to_string(i + 1) + ".xml",
                           "<p:sld xmlns:p=\"p\" xmlns:a=\"a\"><p:cSld><p:spTree>" + slides[i] +
                               "</p:spTree></p:cSld></p:sld>"});
    return make_zip(entries);
}

// The mimetype entry comes first and uncompressed, as OpenDocument asks, so its text sits at a
// fixed place: 30 header bytes plus the 8 of its name, offset 38.
std::string make_odf(const std::string& mimetype, const std::string& body_xml) {
    return make_zip({
        {"mimetype", mimetype, false},
        {"content.xml",
         "<?xml version=\"1.0\" encoding=\"UTF-8\"?>"
         "<office:document-content "
         "xmlns:office=\"urn:oasis:names:tc:opendocument:xmlns:office:1.0\" "
         "xmlns:text=\"urn:oasis:names:tc:opendocument:xmlns:text:1.0\" "
         "xmlns:table=\"urn:oasis:names:tc:opendocument:xmlns:table:1.0\" "
         "xmlns:dc=\"http://purl.org/dc/elements/1.1/\">"
         "<office:body>" +
             body_xml + "</office:body></office:document-content>"},
    });
}

}  // namespace fennu::extract::testing
