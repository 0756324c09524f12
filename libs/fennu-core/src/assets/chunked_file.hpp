#pragma once
// An open RCA2 file as every chunk read needs it: shared between a reader and its read-ahead
// worker, so that it outlives moves of the reader and stays open while the worker reads it.

#include <cstdint>
#include <span>
#include <string>

#include "assets/rca2_layout.hpp"
#include "fennu/base/env.hpp"
#include "fennu/base/unique_fd.hpp"
#include "fennu/core/error.hpp"

namespace fennu::core {

class ChunkCipher;

struct ChunkedFile {
    base::Env* env = nullptr;
    base::UniqueFd file;
    std::string asset_id;
    rca2::Header header{};
    uint32_t chunk_size = 0;
    uint64_t length = 0;
    uint64_t chunk_count = 0;

    std::size_t plain_length(uint64_t index) const {
        return static_cast<std::size_t>(rca2::chunk_length(chunk_size, length, index));
    }
    // Reads chunk `index` from disk into `out` (exactly its plaintext length) and opens it there
    // with `cipher`; AssetCorrupt, with `out` wiped, when it cannot be read whole or does not
    // authenticate. Any thread, each with its own cipher.
    [[nodiscard]] Result<void> open_chunk(ChunkCipher& cipher, uint64_t index,
                                          std::span<uint8_t> out) const;
};

}  // namespace fennu::core
