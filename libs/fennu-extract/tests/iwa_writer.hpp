#pragma once
// Protocol-buffer fields and Snappy-framed ".iwa" entries, written for tests and fuzz seeds.

#include <snappy.h>

#include <cstdint>
#include <string>

namespace fennu::extract::testing {

inline std::string varint(std::uint64_t v) {
    std::string out;
    do {
        out += static_cast<char>((v & 0x7f) | (v > 0x7f ? 0x80 : 0));
        v >>= 7;
    } while (v != 0);
    return out;
}

inline std::string bytes_field(std::uint64_t number, const std::string& bytes) {
    return varint(number << 3 | 2) + varint(bytes.size()) + bytes;
}

inline std::string varint_field(std::uint64_t number, std::uint64_t value) {
    return varint(number << 3) + varint(value);
}

// One chunk: a zero byte, the block's length in 24 bits little-endian, the block.
inline std::string iwa_chunk(const std::string& block) {
    const std::size_t n = block.size();
    return std::string(1, '\0') + static_cast<char>(n & 0xff) + static_cast<char>((n >> 8) & 0xff) +
           static_cast<char>((n >> 16) & 0xff) + block;
}

// A message stream compressed into one chunk.
inline std::string iwa(const std::string& stream) {
    std::string block;
    snappy::Compress(stream.data(), stream.size(), &block);
    return iwa_chunk(block);
}

// An archive info announcing one message of `type`, then its payload.
inline std::string iwa_message(std::uint64_t type, const std::string& payload) {
    const std::string info =
        bytes_field(2, varint_field(1, type) + varint_field(3, payload.size()));
    return varint(info.size()) + info + payload;
}

}  // namespace fennu::extract::testing
