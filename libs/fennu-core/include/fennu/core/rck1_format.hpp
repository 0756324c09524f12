#pragma once
// The recovery file format RCK1: the library's master key sealed under the user's recovery secret.
//
// 113 bytes, integers little-endian:
//   magic "RCK1" | kind u8 | m_cost u32 | t_cost u32 | p_cost u32 | created i64 | salt 16
//   | nonce 24 | sealed 48 (XChaCha20-Poly1305 of the 32-byte master key, tag included)
// Bytes 0..40 are the header and the associated data of the seal.

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace fennu::core::rck1 {

inline constexpr std::string_view kFileName = "recovery-v1.rck";
// The file is written under this suffix first and renamed over kFileName.
inline constexpr std::string_view kTempSuffix = ".new";

inline constexpr std::string_view kMagic = "RCK1";
inline constexpr uint8_t kKindKey = 1;
inline constexpr uint8_t kKindPassphrase = 2;

inline constexpr std::size_t kMagicOffset = 0;
inline constexpr std::size_t kKindOffset = 4;
inline constexpr std::size_t kMCostOffset = 5;
inline constexpr std::size_t kTCostOffset = 9;
inline constexpr std::size_t kPCostOffset = 13;
inline constexpr std::size_t kCreatedOffset = 17;
inline constexpr std::size_t kSaltOffset = 25;
inline constexpr std::size_t kNonceOffset = 41;
inline constexpr std::size_t kSealedOffset = 65;

inline constexpr std::size_t kSaltSize = 16;
inline constexpr std::size_t kNonceSize = 24;
inline constexpr std::size_t kMasterKeySize = 32;
inline constexpr std::size_t kTagSize = 16;
inline constexpr std::size_t kSealedSize = kMasterKeySize + kTagSize;
inline constexpr std::size_t kHeaderSize = kNonceOffset;
inline constexpr std::size_t kFileSize = kSealedOffset + kSealedSize;

// Argon2id, version 0x13, 32 bytes of output.
inline constexpr uint32_t kArgon2Version = 0x13;
inline constexpr std::size_t kDerivedKeySize = 32;

// The costs every new file is written with: 128 MiB, 3 passes, 1 lane.
inline constexpr uint32_t kWrittenMCost = 131072;
inline constexpr uint32_t kWrittenTCost = 3;
inline constexpr uint32_t kWrittenPCost = 1;

// What a reader accepts: caps the memory and time a damaged or hostile file can make us spend.
inline constexpr uint32_t kMaxMCost = 1048576;  // 1 GiB in KiB
inline constexpr uint32_t kMinTCost = 1;
inline constexpr uint32_t kMaxTCost = 10;
inline constexpr uint32_t kMinPCost = 1;
inline constexpr uint32_t kMaxPCost = 4;

static_assert(kCreatedOffset + 8 == kSaltOffset);
static_assert(kSaltOffset + kSaltSize == kNonceOffset);
static_assert(kNonceOffset + kNonceSize == kSealedOffset);
static_assert(kHeaderSize == 41 && kFileSize == 113);

}  // namespace fennu::core::rck1
