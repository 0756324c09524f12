/*
 * Derives key material with HMAC-SHA256: hkdf_sha256 condenses the input key into one pseudorandom
 * key, then chains HMAC blocks from it until the requested length is filled.
 */
#include "store/hkdf.hpp"

#include <sodium.h>

#include <array>
#include <cstring>
#include <stdexcept>

namespace fennu::core {

using base::SecretBuffer;
using base::wipe;

SecretBuffer hmac_sha256(std::span<const uint8_t> key, std::span<const uint8_t> message) {
    crypto_auth_hmacsha256_state state;
    SecretBuffer out(crypto_auth_hmacsha256_BYTES);
    crypto_auth_hmacsha256_init(&state, key.data(), key.size());
    crypto_auth_hmacsha256_update(&state, message.data(), message.size());
    crypto_auth_hmacsha256_final(&state, out.data());
    // The state still holds values derived from the key, so it is wiped before the stack is
    // reused.
    wipe(&state, sizeof state);
    return out;
}

SecretBuffer hkdf_sha256(std::span<const uint8_t> salt, std::span<const uint8_t> ikm,
                         std::span<const uint8_t> info, std::size_t length) {
    constexpr std::size_t hash_len = crypto_auth_hmacsha256_BYTES;
    if (length > 255 * hash_len) throw std::invalid_argument("hkdf output too long");
    static constexpr std::array<uint8_t, hash_len> zero_salt{};
    SecretBuffer prk = hmac_sha256(salt.empty() ? std::span<const uint8_t>(zero_salt) : salt, ikm);

    SecretBuffer out;
    SecretBuffer block;
    // The one-byte counter is why output stops at 255 blocks. A length of 0 skips the loop.
    for (uint8_t counter = 1; out.size() < length; ++counter) {
        SecretBuffer input;
        input.append(block.span());
        input.append(info);
        input.append(std::span<const uint8_t>(&counter, 1));
        block = hmac_sha256(prk.span(), input.span());
        // The last block is cut to fit: 42 bytes take 32, then 10.
        out.append(block.span().first(std::min(hash_len, length - out.size())));
    }
    return out;
}

}  // namespace fennu::core
