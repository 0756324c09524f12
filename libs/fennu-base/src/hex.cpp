/*
 * Writes bytes as lowercase hex, either into a plain string or into a SecretBuffer for values that
 * must be wiped after use.
 */
#include "fennu/base/hex.hpp"

namespace fennu::base {

namespace {

constexpr char kDigits[] = "0123456789abcdef";

// The output must already hold two places per byte, as nothing here grows it. The byte 0xa7
// becomes 'a' then '7'.
template <typename Out>
void put_hex(std::span<const uint8_t> bytes, Out& out) {
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        out[2 * i] = static_cast<uint8_t>(kDigits[bytes[i] >> 4]);
        out[2 * i + 1] = static_cast<uint8_t>(kDigits[bytes[i] & 0xf]);
    }
}

}  // namespace

std::string to_hex_lower(std::span<const uint8_t> bytes) {
    std::string out(bytes.size() * 2, '\0');
    put_hex(bytes, out);
    return out;
}

SecretBuffer to_hex_secret(std::span<const uint8_t> bytes) {
    SecretBuffer out(bytes.size() * 2);
    put_hex(bytes, out);
    return out;
}

}  // namespace fennu::base
