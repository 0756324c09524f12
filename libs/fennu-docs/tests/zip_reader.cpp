/*
 * Reads a ZIP archive back from memory and rejects whatever departs from one strict layout:
 * entries packed from offset 0, then the central directory, then an end record without a comment.
 * read_zip starts at the end record, walks the directory with one Cursor and follows each entry to
 * its local header with another. Each entry's data goes through inflate_raw before its size and
 * CRC are compared. unpack and part turn failures into test failures for callers that only want
 * the contents.
 */
#include "zip_reader.hpp"

#include <gtest/gtest.h>
#include <zlib.h>

namespace fennu::docs::testing {

namespace {

// A little-endian reader with a sticky failure flag: a read past the end gives 0 or an empty
// string and clears ok for good. Callers can therefore read a run of fields and test ok once
// afterwards.
struct Cursor {
    std::span<const uint8_t> bytes;
    std::size_t pos;
    bool ok = true;

    uint16_t u16() {
        if (pos + 2 > bytes.size()) return fail16();
        uint16_t v = static_cast<uint16_t>(bytes[pos] | (bytes[pos + 1] << 8));
        pos += 2;
        return v;
    }
    uint32_t u32() {
        // Separate statements fix the order, low half first: the bytes 50 4b 05 06 give 0x4b50 and
        // 0x0605, joined as 0x06054b50.
        uint32_t lo = u16();
        uint32_t hi = u16();
        return lo | (hi << 16);
    }
    std::string take(std::size_t n) {
        if (pos + n > bytes.size()) {
            ok = false;
            return {};
        }
        std::string s(reinterpret_cast<const char*>(bytes.data() + pos), n);
        pos += n;
        return s;
    }
    uint16_t fail16() {
        ok = false;
        return 0;
    }
};

}  // namespace

std::expected<std::string, std::string> inflate_raw(std::string_view data) {
    z_stream zs{};
    // Negative window bits select raw deflate, the form ZIP entries use, without a zlib header or
    // checksum.
    if (inflateInit2(&zs, -MAX_WBITS) != Z_OK) return std::unexpected(std::string("inflateInit2"));
    std::string out;
    zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    zs.avail_in = static_cast<uInt>(data.size());
    int rc = Z_OK;
    char buf[16384];
    while (rc == Z_OK) {
        zs.next_out = reinterpret_cast<Bytef*>(buf);
        zs.avail_out = sizeof buf;
        // Truncated input ends the loop too: once no progress is possible, inflate returns
        // Z_BUF_ERROR instead of Z_OK.
        rc = inflate(&zs, Z_NO_FLUSH);
        out.append(buf, sizeof buf - zs.avail_out);
        if (rc == Z_BUF_ERROR && zs.avail_in == 0) break;
    }
    // Input left over after the end of the stream counts as a failure, just as a missing end does.
    const bool complete = rc == Z_STREAM_END && zs.avail_in == 0;
    inflateEnd(&zs);
    if (!complete) return std::unexpected(std::string("incomplete deflate stream"));
    return out;
}

std::expected<ZipArchive, std::string> read_zip(std::span<const uint8_t> bytes) {
    if (bytes.size() < 22) return std::unexpected(std::string("too short"));
    // The end record is 22 bytes when it has no comment, and it is looked for at this one
    // position. Fields are then taken in file order, so the reads must not be rearranged.
    Cursor end{bytes, bytes.size() - 22};
    if (end.u32() != 0x06054b50)
        return std::unexpected(std::string("no end record at the very end"));
    const uint16_t disk = end.u16();
    const uint16_t cd_disk = end.u16();
    const uint16_t on_disk = end.u16();
    const uint16_t total = end.u16();
    const uint32_t cd_size = end.u32();
    const uint32_t cd_offset = end.u32();
    ZipArchive archive;
    archive.archive_comment_length = end.u16();
    if (disk != 0 || cd_disk != 0 || on_disk != total)
        return std::unexpected(std::string("bad disk fields"));
    // The sum is made in 64 bits so that it cannot wrap. A directory of 100 bytes at offset 500
    // needs an archive of exactly 622 bytes.
    if (static_cast<uint64_t>(cd_offset) + cd_size != bytes.size() - 22) {
        return std::unexpected(std::string("central directory does not end at the end record"));
    }

    Cursor cd{bytes, cd_offset};
    // Where the next local header must start. Gaps, overlaps and entries listed out of order all
    // show up as a different offset.
    uint32_t expected_offset = 0;
    for (uint16_t i = 0; i < total; ++i) {
        ZipEntry e;
        if (cd.u32() != 0x02014b50)
            return std::unexpected("bad central signature at entry " + std::to_string(i));
        e.version_made_by = cd.u16();
        e.version_needed = cd.u16();
        e.flags = cd.u16();
        e.method = cd.u16();
        e.dos_time = cd.u16();
        e.dos_date = cd.u16();
        e.crc = cd.u32();
        e.compressed_size = cd.u32();
        e.size = cd.u32();
        const uint16_t name_length = cd.u16();
        e.extra_length = cd.u16();
        e.comment_length = cd.u16();
        e.disk_start = cd.u16();
        e.internal_attributes = cd.u16();
        e.external_attributes = cd.u32();
        e.offset = cd.u32();
        e.name = cd.take(name_length);
        // The extra field and comment are skipped, but must still be consumed for the cursor to
        // reach the next directory entry.
        cd.take(e.extra_length);
        cd.take(e.comment_length);
        if (!cd.ok) return std::unexpected(std::string("truncated central directory"));
        if (e.offset != expected_offset) return std::unexpected("entry not contiguous: " + e.name);

        Cursor local{bytes, e.offset};
        // The comparisons run left to right and stop at the first mismatch. The cursor is then
        // misplaced, which does no harm because header_matches already rejects the entry below.
        const bool header_matches = local.u32() == 0x04034b50 && local.u16() == e.version_needed &&
                                    local.u16() == e.flags && local.u16() == e.method &&
                                    local.u16() == e.dos_time && local.u16() == e.dos_date &&
                                    local.u32() == e.crc && local.u32() == e.compressed_size &&
                                    local.u32() == e.size;
        const uint16_t local_name_length = local.u16();
        const uint16_t local_extra = local.u16();
        const std::string local_name = local.take(local_name_length);
        if (!header_matches || local_name != e.name || local_extra != 0 || !local.ok) {
            return std::unexpected("local header differs from central: " + e.name);
        }
        const std::string compressed = local.take(e.compressed_size);
        if (!local.ok) return std::unexpected("truncated data: " + e.name);
        auto data = inflate_raw(compressed);
        if (!data) return std::unexpected(data.error() + ": " + e.name);
        e.data = std::move(*data);
        if (e.data.size() != e.size) return std::unexpected("size mismatch: " + e.name);
        const auto crc = crc32(0L, reinterpret_cast<const Bytef*>(e.data.data()),
                               static_cast<uInt>(e.data.size()));
        if (crc != e.crc) return std::unexpected("crc mismatch: " + e.name);
        // The position just after the compressed data. An entry at offset 0 with a 5-byte name and
        // 10 bytes of data puts the next one at 30 + 5 + 10 = 45.
        expected_offset = static_cast<uint32_t>(local.pos);
        archive.entries.push_back(std::move(e));
    }
    // The directory must end at the end record and the last entry's data must end where the
    // directory begins. With no entries, that leaves just the 22-byte end record.
    if (cd.pos != bytes.size() - 22 || expected_offset != cd_offset) {
        return std::unexpected(std::string("stray bytes in the archive"));
    }
    return archive;
}

std::vector<ZipEntry> unpack(const std::expected<std::vector<uint8_t>, DocError>& package) {
    if (!package) {
        ADD_FAILURE() << "package not written: " << package.error().message();
        return {};
    }
    auto archive = read_zip(*package);
    if (!archive) {
        // A non-fatal failure is recorded, because the fatal macros cannot be used in a function
        // that returns a value; the test goes on with an empty list.
        ADD_FAILURE() << "package does not read back: " << archive.error();
        return {};
    }
    return std::move(archive->entries);
}

std::string part(const std::vector<ZipEntry>& entries, std::string_view name) {
    for (const auto& e : entries) {
        // The first entry of that name wins if there are several.
        if (e.name == name) return e.data;
    }
    ADD_FAILURE() << "no part " << name;
    return {};
}

}  // namespace fennu::docs::testing
