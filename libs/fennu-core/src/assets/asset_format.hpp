#pragma once
// The on-disk formats of the library's encrypted asset files. Every value here is part of the
// format: libraries in the field depend on it, so none may ever change.
//
// Both formats: XChaCha20-Poly1305 under the file's own 32-byte data key, which is stored only in
// the file's row, sealed under the asset key-encryption key with the wrap label + the asset id as
// associated data.
//
// RCA1 (sealed whole):   "RCA1" | nonce (24) | ciphertext (n) | tag (16)
//   associated data:     "RCA1" | asset id (36)
//
// RCA2 (chunked):        header (32) | chunk 0 | chunk 1 | ... | chunk K-1
//   header:              "RCA2" | nonce prefix (16) | chunk size C (u32 LE) | plaintext length L
//   (u64 LE) chunk i on disk:     ciphertext | tag (16), at 32 + i * (C + 16) nonce of chunk i:
//   nonce prefix | i (u64 LE) associated data:     "RCA2" | asset id (36) | header (32) | i (u64
//   LE) | last-chunk flag (1) K = ceil(L / C), at least 1: an empty plaintext has one empty chunk.

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace fennu::core::asset_format {

inline constexpr std::size_t kKeySize = 32;
inline constexpr std::size_t kNonceSize = 24;
inline constexpr std::size_t kTagSize = 16;
// Nonce, then ciphertext, then tag.
inline constexpr std::size_t kSealOverhead = kNonceSize + kTagSize;

inline constexpr std::size_t kAssetIdSize = 36;
inline constexpr std::string_view kFileExtension = ".rca";

// Associated data of a wrapped data key: this label, then the asset id.
inline constexpr std::string_view kWrapLabel = "fennu/v1/key";
static_assert(kWrapLabel.size() == 12);
inline constexpr std::size_t kWrappedKeySize = kSealOverhead + kKeySize;  // 72

inline constexpr std::size_t kMagicSize = 4;
inline constexpr std::string_view kRca1Magic = "RCA1";
inline constexpr std::string_view kRca2Magic = "RCA2";

// RCA1
inline constexpr uint64_t kRca1MaxPlaintext = 64ull << 20;  // 67,108,864
inline constexpr uint64_t kRca1MinBody = kSealOverhead;
inline constexpr uint64_t kRca1MaxBody = kRca1MaxPlaintext + kSealOverhead;
inline constexpr uint64_t kRca1FileOverhead = kMagicSize + kSealOverhead;  // 44

// RCA2
inline constexpr std::size_t kRca2HeaderSize = 32;
inline constexpr std::size_t kRca2NoncePrefixOffset = 4;
inline constexpr std::size_t kRca2NoncePrefixSize = 16;
inline constexpr std::size_t kRca2ChunkSizeOffset = 20;
inline constexpr std::size_t kRca2LengthOffset = 24;
inline constexpr uint32_t kRca2ChunkSize = 1u << 20;       // what the writer uses
inline constexpr uint32_t kRca2MaxChunkSize = 16u << 20;   // what a reader accepts
inline constexpr uint64_t kRca2MaxPlaintext = 2ull << 30;  // 2,147,483,648
// "RCA2" | asset id | header | chunk index | last-chunk flag
inline constexpr std::size_t kRca2AssociatedDataSize =
    kMagicSize + kAssetIdSize + kRca2HeaderSize + 8 + 1;

}  // namespace fennu::core::asset_format
