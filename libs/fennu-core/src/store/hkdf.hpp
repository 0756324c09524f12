#pragma once
// HMAC-SHA256 and HKDF-SHA256 (RFC 5869) over libsodium, which has no HKDF of its own.

#include <cstddef>
#include <cstdint>
#include <span>

#include "fennu/base/secret.hpp"

namespace fennu::core {

// The 32-byte HMAC-SHA256 of the message under a key of any length.
base::SecretBuffer hmac_sha256(std::span<const uint8_t> key, std::span<const uint8_t> message);

// Output length up to 255 * 32 bytes; an empty salt means 32 zero bytes.
base::SecretBuffer hkdf_sha256(std::span<const uint8_t> salt, std::span<const uint8_t> ikm,
                               std::span<const uint8_t> info, std::size_t length);

}  // namespace fennu::core
