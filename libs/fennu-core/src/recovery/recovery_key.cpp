/*
 * Makes recovery keys, lays them out for display and reads them back from typed text. A displayed
 * key is its random bytes in Crockford Base32 followed by check characters taken from a labelled
 * SHA-256, in groups of four. Parsing undoes this, forgiving case, look-alike letters and
 * separators, then recomputes the check characters, so a typing error is caught before the costly
 * key derivation.
 */
#include <sodium.h>

#include <array>

#include "fennu/base/utf8.hpp"
#include "fennu/core/recovery.hpp"

namespace fennu::core {

using base::RandomSource;
using base::SecretBuffer;
using base::wipe;
namespace utf8 = base::utf8;

namespace {

// Product word, format version and purpose. Every key ever shown depends on it: never change it.
constexpr std::string_view kCheckCodeLabel = "fennu/v1/recovery-key-check";
// Stops the build if an accidental edit changes the label's length.
static_assert(kCheckCodeLabel.size() == 27);

constexpr int kNoValue = -1;

// The value of an alphabet character after folding; kNoValue for anything else.
int crockford_value(char32_t c) {
    // Case is folded first so that the look-alike steps see capitals only: 'l' becomes 'L' and
    // then '1'.
    if (c >= 'a' && c <= 'z') c = c - 'a' + 'A';
    if (c == 'I' || c == 'L') c = '1';
    if (c == 'O') c = '0';
    // Must precede the narrowing cast below, which would cut U+0141 down to 0x41 and accept it as
    // 'A'.
    if (c >= 0x80) return kNoValue;
    auto at = kCrockfordAlphabet.find(static_cast<char>(c));
    return at == std::string_view::npos ? kNoValue : static_cast<int>(at);
}

// Besides blanks and '-', accepts the Unicode hyphens and dashes U+2010 to U+2015 and the minus
// sign U+2212.
bool is_separator(char32_t c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '-' ||
           (c >= 0x2010 && c <= 0x2015) || c == 0x2212;
}

// Wipes a fixed work array when it goes out of scope.
template <std::size_t N>
struct WipedArray {
    std::array<uint8_t, N> bytes{};
    ~WipedArray() { wipe(bytes.data(), bytes.size()); }
};

}  // namespace

// Sends out five bits at a time, highest first, and pads the last group with zero bits on the
// right. The single byte 0xff gives the values 31 and 28, two characters, as (8 + 4) / 5
// foretells.
SecretBuffer crockford_base32(std::span<const uint8_t> bytes) {
    SecretBuffer out((bytes.size() * 8 + 4) / 5);
    std::size_t n = 0;
    uint32_t acc = 0;
    int bits = 0;
    for (uint8_t b : bytes) {
        acc = (acc << 8) | b;
        bits += 8;
        while (bits >= 5) {
            bits -= 5;
            out[n++] = static_cast<uint8_t>(kCrockfordAlphabet[(acc >> bits) & 31]);
        }
        // Keeps only the bits not yet sent, at most four, so acc never needs more than 12 bits.
        acc &= (1u << bits) - 1;
    }
    if (bits > 0) out[n++] = static_cast<uint8_t>(kCrockfordAlphabet[(acc << (5 - bits)) & 31]);
    wipe(&acc, sizeof acc);
    return out;
}

SecretBuffer recovery_key_check_code(std::span<const uint8_t> key_bytes) {
    crypto_hash_sha256_state state;
    crypto_hash_sha256_init(&state);
    crypto_hash_sha256_update(&state, reinterpret_cast<const uint8_t*>(kCheckCodeLabel.data()),
                              kCheckCodeLabel.size());
    crypto_hash_sha256_update(&state, key_bytes.data(), key_bytes.size());
    WipedArray<crypto_hash_sha256_BYTES> digest;
    crypto_hash_sha256_final(&state, digest.bytes.data());
    wipe(&state, sizeof state);
    // Three digest bytes are 24 bits and encode to five characters, which are then brought to
    // kRecoveryKeyCheckChars.
    SecretBuffer code = crockford_base32(std::span(digest.bytes).first(3));
    code.resize(kRecoveryKeyCheckChars);
    return code;
}

Result<SecretBuffer> parse_recovery_key(std::string_view text) {
    WipedArray<kRecoveryKeyChars> values;
    std::size_t count = 0;
    for (std::size_t pos = 0; pos < text.size();) {
        char32_t c = utf8::next(text, pos);
        if (is_separator(c)) continue;
        int v = crockford_value(c);
        // The count is tested before the store, which keeps the index inside the array; separators
        // after the last character were already skipped.
        if (v == kNoValue || count == kRecoveryKeyChars)
            return fail(LibraryError::Kind::RecoveryTypo);
        values.bytes[count++] = static_cast<uint8_t>(v);
    }
    if (count != kRecoveryKeyChars) return fail(LibraryError::Kind::RecoveryTypo);

    SecretBuffer key(kRecoveryKeyBytes);
    uint32_t acc = 0;
    int bits = 0;
    std::size_t n = 0;
    // Reverses crockford_base32: two characters bring 10 bits, of which eight leave as a byte and
    // two stay. The writes fit only while kRecoveryKeyDataChars * 5 / 8 does not exceed
    // kRecoveryKeyBytes.
    for (std::size_t i = 0; i < kRecoveryKeyDataChars; ++i) {
        acc = (acc << 5) | values.bytes[i];
        bits += 5;
        if (bits >= 8) {
            bits -= 8;
            key[n++] = static_cast<uint8_t>(acc >> bits);
            acc &= (1u << bits) - 1;
        }
    }
    wipe(&acc, sizeof acc);

    SecretBuffer expected = recovery_key_check_code(key.span());
    WipedArray<kRecoveryKeyCheckChars> typed;
    // The values are turned back into alphabet characters because the expected code holds
    // characters; a check character typed in lower case thus still matches.
    for (std::size_t i = 0; i < kRecoveryKeyCheckChars; ++i)
        typed.bytes[i] =
            static_cast<uint8_t>(kCrockfordAlphabet[values.bytes[kRecoveryKeyDataChars + i]]);
    if (!expected.equals(typed.bytes)) return fail(LibraryError::Kind::RecoveryTypo);
    return key;
}

SecretBuffer format_recovery_key(std::span<const uint8_t> key_bytes) {
    SecretBuffer plain = crockford_base32(key_bytes);
    SecretBuffer code = recovery_key_check_code(key_bytes);
    plain.append(code.span());
    // One dash goes between groups and none at the end: 10 characters need 10 + 9 / 4 = 12 places.
    SecretBuffer display(plain.size() + (plain.size() - 1) / 4);
    std::size_t n = 0;
    for (std::size_t i = 0; i < plain.size(); ++i) {
        if (i > 0 && i % 4 == 0) display[n++] = '-';
        display[n++] = plain[i];
    }
    return display;
}

Result<SecretBuffer> new_recovery_key(RandomSource& random) {
    WipedArray<kRecoveryKeyBytes> bytes;
    if (!random.fill(bytes.bytes)) return fail(LibraryError::Kind::Random);
    return format_recovery_key(bytes.bytes);
}

}  // namespace fennu::core
