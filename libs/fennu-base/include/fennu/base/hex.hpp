#pragma once
// Lower-case hexadecimal text of bytes: plain, or held as a secret when the bytes are a key.

#include <cstdint>
#include <span>
#include <string>

#include "fennu/base/secret.hpp"

namespace fennu::base {

std::string to_hex_lower(std::span<const uint8_t> bytes);
SecretBuffer to_hex_secret(std::span<const uint8_t> bytes);

}  // namespace fennu::base
