/*
 * Fixes where each chunk lies in an RCA2 file and what its seal is bound to, so that writer and
 * reader compute the same values. The header is followed by the sealed chunks, each with its tag,
 * and all of them are full except possibly the last. A ChunkContext is built once per file, then
 * set_chunk must run before each chunk is sealed or opened.
 */
#pragma once
// The RCA2 framing shared by the chunked writer and reader: header fields, chunk arithmetic and
// each chunk's nonce and associated data. Format: asset_format.hpp.

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <string_view>

#include "assets/asset_format.hpp"

namespace fennu::core::rca2 {

namespace af = asset_format;

using Header = std::array<uint8_t, af::kRca2HeaderSize>;

inline void put_le(uint8_t* out, uint64_t value, std::size_t size) {
    for (std::size_t i = 0; i < size; ++i) out[i] = static_cast<uint8_t>(value >> (8 * i));
}

inline uint64_t get_le(const uint8_t* in, std::size_t size) {
    uint64_t value = 0;
    for (std::size_t i = 0; i < size; ++i) value |= static_cast<uint64_t>(in[i]) << (8 * i);
    return value;
}

// An empty file still has one chunk, of zero bytes, so there is a tag to check. With a chunk size
// of 4, length 10 gives 2 + 1 = 3 chunks and length 8 gives 2.
inline uint64_t chunk_count(uint32_t chunk_size, uint64_t length) {
    return std::max<uint64_t>(1, length / chunk_size + (length % chunk_size != 0));
}

// `index` must be below chunk_count, or the subtraction wraps. For size 4 and length 10, chunk 2
// starts at 8 and holds 2 bytes.
inline uint64_t chunk_length(uint32_t chunk_size, uint64_t length, uint64_t index) {
    const uint64_t start = index * chunk_size;
    return std::min<uint64_t>(chunk_size, length - start);
}

inline uint64_t chunk_offset(uint32_t chunk_size, uint64_t index) {
    return af::kRca2HeaderSize + index * (uint64_t{chunk_size} + af::kTagSize);
}

// The per-chunk nonce and associated data; only the index and flag change between chunks.
struct ChunkContext {
    std::array<uint8_t, af::kNonceSize> nonce{};
    std::array<uint8_t, af::kRca2AssociatedDataSize> ad{};

    // `asset_id` must hold at least kAssetIdSize bytes; the size is not checked here.
    ChunkContext(const Header& header, std::string_view asset_id) {
        std::memcpy(nonce.data(), header.data() + af::kRca2NoncePrefixOffset,
                    af::kRca2NoncePrefixSize);
        uint8_t* p = ad.data();
        std::memcpy(p, af::kRca2Magic.data(), af::kMagicSize);
        p += af::kMagicSize;
        std::memcpy(p, asset_id.data(), af::kAssetIdSize);
        p += af::kAssetIdSize;
        std::memcpy(p, header.data(), header.size());
    }

    // The index keeps nonces distinct within a file and ties a chunk to its place; the flag makes
    // a file cut at a chunk boundary fail on its new last chunk.
    void set_chunk(uint64_t index, bool last) {
        put_le(nonce.data() + af::kRca2NoncePrefixSize, index, 8);
        uint8_t* tail = ad.data() + af::kMagicSize + af::kAssetIdSize + af::kRca2HeaderSize;
        put_le(tail, index, 8);
        tail[8] = last ? 1 : 0;
    }
};

}  // namespace fennu::core::rca2
