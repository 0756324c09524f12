/*
 * Builds a ZIP archive in memory from a list of parts, and holds the text helpers that the writers
 * share. write_zip_package checks, checksums, compresses and appends the parts in one pass, noting
 * their header values, then repeats those values in a central directory and ends with the record
 * that locates it. Times, attributes and compression level are constants, so with a given zlib the
 * output depends only on the parts' names, bytes and order. Sizes and offsets must stay below the
 * 32-bit limit because no ZIP64 records are written.
 */
#include "package.hpp"

#include <limits>
#include <optional>
#include <unordered_set>

#include <unicode/uchar.h>
#include <zlib.h>

#include "fennu/base/secret.hpp"
#include "fennu/base/strcat.hpp"
#include "fennu/base/try.hpp"
#include "fennu/base/utf8.hpp"

namespace fennu::docs {

namespace {

// Fixed header fields of every entry.
constexpr uint16_t kVersionMadeBy = 0x0314;  // host Unix, format 2.0
constexpr uint16_t kVersionNeeded = 20;
constexpr uint16_t kMethodDeflate = 8;
constexpr uint16_t kDosTime = 0;       // 00:00:00
// A DOS date packs years since 1980, month and day as (0 << 9) | (1 << 5) | 1. Plain zero would
// mean month 0, day 0, which is no date.
constexpr uint16_t kDosDate = 0x0021;  // 1980-01-01
constexpr uint16_t kFlagUtf8Name = 1u << 11;
// The Unix mode belongs in the high 16 bits; readers take it as such because the high byte of
// kVersionMadeBy names a Unix host.
constexpr uint32_t kExternalAttributes = 0100644u << 16;  // regular file, rw-r--r--
constexpr int kDeflateLevel = 6;

constexpr uint32_t kLocalHeaderSignature = 0x04034b50;
constexpr uint32_t kCentralHeaderSignature = 0x02014b50;
constexpr uint32_t kEndOfCentralDirectorySignature = 0x06054b50;

// A 32-bit field holding exactly this value refers the reader to a ZIP64 record, so the limit
// checks use >= rather than >.
constexpr uint64_t kMax32 = std::numeric_limits<uint32_t>::max();

// Low byte first on any host, as ZIP requires: 0x0314 is stored as 14 03.
void put16(std::vector<uint8_t>& out, uint16_t v) {
    out.push_back(static_cast<uint8_t>(v));
    out.push_back(static_cast<uint8_t>(v >> 8));
}

void put32(std::vector<uint8_t>& out, uint32_t v) {
    put16(out, static_cast<uint16_t>(v));
    put16(out, static_cast<uint16_t>(v >> 16));
}

void put_bytes(std::vector<uint8_t>& out, std::string_view bytes) {
    out.insert(out.end(), bytes.begin(), bytes.end());
}

// Raw deflate (no zlib or gzip wrapper), as ZIP method 8 requires.
std::expected<std::string, DocError> deflate_raw(std::string_view data) {
    // Zero-initialised because deflateInit2 reads the allocator fields, and null ones select
    // zlib's own allocator.
    z_stream zs{};
    if (deflateInit2(&zs, kDeflateLevel, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
        return std::unexpected(DocError::Kind::DeflateStart);
    }
    // deflateBound covers a single Z_FINISH call with the settings just made, so it has to follow
    // deflateInit2, and no output loop is needed.
    std::string out(deflateBound(&zs, static_cast<uLong>(data.size())), '\0');
    zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    zs.avail_in = static_cast<uInt>(data.size());
    zs.next_out = reinterpret_cast<Bytef*>(out.data());
    zs.avail_out = static_cast<uInt>(out.size());
    const int rc = deflate(&zs, Z_FINISH);
    const auto written = zs.total_out;
    // Ends the stream before the result is tested, so its state is freed on failure too.
    deflateEnd(&zs);
    if (rc != Z_STREAM_END) return std::unexpected(DocError::Kind::Deflate);
    out.resize(written);
    return out;
}

// What the first pass learns about an entry and the directory has to repeat. `part` points into
// the caller's span; the name and uncompressed size are read through it.
struct CentralEntry {
    const PackagePart* part;
    uint16_t flags;
    uint32_t crc;
    uint32_t compressed_size;
    uint32_t offset;
};

bool has_non_ascii(std::string_view name) {
    for (unsigned char c : name) {
        if (c >= 0x80) return true;
    }
    return false;
}

}  // namespace

// Declaring this destructor suppresses the implicit move operations, so putting a part into a
// vector copies it, and each copy wipes its own bytes.
PackagePart::~PackagePart() {
    base::wipe_text(bytes);
}

std::expected<std::vector<uint8_t>, DocError> write_zip_package(
    std::span<const PackagePart> parts) {
    // The end record stores the entry count in 16 bits.
    if (parts.size() > std::numeric_limits<uint16_t>::max())
        return std::unexpected(DocError::Kind::TooManyEntries);
    std::vector<uint8_t> out;
    std::vector<CentralEntry> central;
    central.reserve(parts.size());
    std::unordered_set<std::string_view> names;

    for (const auto& part : parts) {
        if (part.name.empty()) return std::unexpected(DocError::Kind::EmptyEntryName);
        if (part.name.size() > std::numeric_limits<uint16_t>::max()) {
            return std::unexpected(
                DocError(DocError::Kind::EntryNameTooLong, part.name.substr(0, 64)));
        }
        // Names are compared byte for byte, so two that differ only in case are both accepted. The
        // set holds views of the caller's strings.
        if (!names.insert(part.name).second)
            return std::unexpected(DocError(DocError::Kind::DuplicateEntryName, part.name));
        if (part.bytes.size() >= kMax32)
            return std::unexpected(DocError(DocError::Kind::EntryTooLarge, part.name));

        // zlib's crc32 takes at most 4 GiB - 1 at once, which the size check above guarantees.
        const uint32_t crc =
            static_cast<uint32_t>(crc32(0L, reinterpret_cast<const Bytef*>(part.bytes.data()),
                                        static_cast<uInt>(part.bytes.size())));
        const std::string compressed = FENNU_TRY(deflate_raw(part.bytes));
        // out.size() is where this entry's local header will start, and it must fit the 32-bit
        // offset field.
        if (compressed.size() >= kMax32 || out.size() >= kMax32) {
            return std::unexpected(DocError(DocError::Kind::ArchiveTooLargeAt, part.name));
        }
        const uint16_t flags = has_non_ascii(part.name) ? kFlagUtf8Name : 0;
        // Recorded before the header is appended, while out.size() is still the entry's offset.
        // The first entry gets 0, the second 30 plus the first one's name length and compressed
        // size.
        central.push_back({&part, flags, crc, static_cast<uint32_t>(compressed.size()),
                           static_cast<uint32_t>(out.size())});

        put32(out, kLocalHeaderSignature);
        put16(out, kVersionNeeded);
        put16(out, flags);
        put16(out, kMethodDeflate);
        put16(out, kDosTime);
        put16(out, kDosDate);
        put32(out, crc);
        put32(out, static_cast<uint32_t>(compressed.size()));
        put32(out, static_cast<uint32_t>(part.bytes.size()));
        put16(out, static_cast<uint16_t>(part.name.size()));
        put16(out, 0);  // extra field length
        put_bytes(out, part.name);
        put_bytes(out, compressed);
    }

    const uint64_t directory_offset = out.size();
    for (const auto& e : central) {
        put32(out, kCentralHeaderSignature);
        put16(out, kVersionMadeBy);
        put16(out, kVersionNeeded);
        put16(out, e.flags);
        put16(out, kMethodDeflate);
        put16(out, kDosTime);
        put16(out, kDosDate);
        put32(out, e.crc);
        put32(out, e.compressed_size);
        put32(out, static_cast<uint32_t>(e.part->bytes.size()));
        put16(out, static_cast<uint16_t>(e.part->name.size()));
        put16(out, 0);  // extra field length
        put16(out, 0);  // file comment length
        put16(out, 0);  // disk number start
        put16(out, 0);  // internal attributes
        put32(out, kExternalAttributes);
        put32(out, e.offset);
        put_bytes(out, e.part->name);
    }
    const uint64_t directory_size = out.size() - directory_offset;
    // The loop tested only where each entry starts, so the last entry or the directory itself can
    // still cross the limit.
    if (directory_offset >= kMax32 || directory_size >= kMax32)
        return std::unexpected(DocError::Kind::ArchiveTooLarge);

    put32(out, kEndOfCentralDirectorySignature);
    put16(out, 0);  // this disk
    put16(out, 0);  // disk with the central directory
    // Entries on this disk, then entries in total; equal because the archive is not split.
    put16(out, static_cast<uint16_t>(central.size()));
    put16(out, static_cast<uint16_t>(central.size()));
    put32(out, static_cast<uint32_t>(directory_size));
    put32(out, static_cast<uint32_t>(directory_offset));
    put16(out, 0);  // comment length
    return out;
}

std::string xml_escape(std::string_view text) {
    std::string out;
    out.reserve(text.size() + text.size() / 8);
    // The loop has no step of its own: next moves pos past the character it decodes.
    for (std::size_t pos = 0; pos < text.size();) {
        const char32_t c = base::utf8::next(text, pos);
        switch (c) {
            case U'&':
                out += "&amp;";
                break;
            case U'\'':
                out += "&apos;";
                break;
            case U'<':
                out += "&lt;";
                break;
            case U'>':
                out += "&gt;";
                break;
            case U'"':
                out += "&quot;";
                break;
            case U'\t':
            case U'\n':
            case U'\r':
                out += static_cast<char>(c);
                break;
            default:
                // This break leaves the switch with nothing appended, which drops the character.
                // Tab, line feed and carriage return never get here.
                if (c < 0x20 || c == 0xfffe || c == 0xffff) break;
                base::utf8::append(out, c);
        }
    }
    return out;
}

namespace {

bool in_rtl_block(char32_t c) {
    return (c >= 0x0590 && c <= 0x08ff) || (c >= 0xfb1d && c <= 0xfdff) ||
           (c >= 0xfe70 && c <= 0xfeff);
}

// The direction of the first alphabetic character, if the text has one.
std::optional<bool> first_letter_rtl(std::string_view text) {
    for (std::size_t pos = 0; pos < text.size();) {
        const char32_t c = base::utf8::next(text, pos);
        // Digits, spaces and punctuation are passed over, so "12. abc" is decided by its 'a'.
        if (u_isUAlphabetic(static_cast<UChar32>(c))) return in_rtl_block(c);
    }
    return std::nullopt;
}

}  // namespace

bool is_right_to_left(std::string_view text) {
    return first_letter_rtl(text).value_or(false);
}

bool is_right_to_left(const DocBlock& block) {
    for (const auto& run : block.runs) {
        if (run.is_citation()) continue;
        // A run without letters gives no answer and the search goes on: "1." followed by a run in
        // Arabic is right-to-left.
        if (auto rtl = first_letter_rtl(run.text)) return *rtl;
    }
    return false;
}

}  // namespace fennu::docs
