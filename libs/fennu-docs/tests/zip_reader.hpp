#pragma once
// A strict reader of the archives our ZIP writer makes, for tests: every header field is exposed
// and local and central headers must agree.

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <vector>

#include "fennu/docs/error.hpp"

namespace fennu::docs::testing {

struct ZipEntry {
    std::string name;
    uint16_t version_made_by = 0;
    uint16_t version_needed = 0;
    uint16_t flags = 0;
    uint16_t method = 0;
    uint16_t dos_time = 0;
    uint16_t dos_date = 0;
    uint32_t crc = 0;
    uint32_t compressed_size = 0;
    uint32_t size = 0;
    uint16_t extra_length = 0;  // central and local both checked
    uint16_t comment_length = 0;
    uint16_t disk_start = 0;
    uint16_t internal_attributes = 0;
    uint32_t external_attributes = 0;
    uint32_t offset = 0;
    std::string data;  // inflated, CRC checked
};

struct ZipArchive {
    std::vector<ZipEntry> entries;
    uint16_t archive_comment_length = 0;
};

std::expected<ZipArchive, std::string> read_zip(std::span<const uint8_t> bytes);

// The entries of a written package; records a test failure when it was not written or does not read
// back.
std::vector<ZipEntry> unpack(const std::expected<std::vector<uint8_t>, DocError>& package);

// The data of the named entry; records a test failure when there is none.
std::string part(const std::vector<ZipEntry>& entries, std::string_view name);

// Inflates raw deflate data; an error text when it is not a complete stream.
std::expected<std::string, std::string> inflate_raw(std::string_view data);

}  // namespace fennu::docs::testing
