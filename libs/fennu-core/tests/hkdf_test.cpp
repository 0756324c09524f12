/*
 * Checks hkdf_sha256 against known answers: a table holds the inputs and the expected output as
 * hex, the inputs are decoded to bytes, and the derived key is encoded again and compared as text.
 * The comparison is of characters, so the expected strings must use the letter case that the
 * encoder gives.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fennu/base/hex.hpp"
#include "store/hkdf.hpp"

namespace fennu::core {
namespace {

std::vector<uint8_t> unhex(std::string_view hex) {
    std::vector<uint8_t> out;
    // Stopping at i + 1 < size drops a lone last digit, so "abc" gives the single byte 0xAB.
    // std::stoi throws when a pair does not begin with a hex digit.
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
        out.push_back(static_cast<uint8_t>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
    return out;
}

std::string hex(std::span<const uint8_t> bytes) {
    // The view comes from a temporary that ends with this statement, so its characters are copied
    // into a string first.
    return std::string(base::to_hex_secret(bytes).view());
}

TEST(Hkdf, MatchesRfc5869Vectors) {
    struct Case {
        const char* ikm;
        const char* salt;
        const char* info;
        // Counted in bytes, so okm has twice as many digits: 42 bytes are 84 digits.
        std::size_t length;
        const char* okm;
    };
    const Case cases[] = {
        {"0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b", "000102030405060708090a0b0c",
         "f0f1f2f3f4f5f6f7f8f9", 42,
         "3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf34007208d5b887185865"},
        {"000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f202122232425262728292a2b"
         "2c2d2e2f303132333435363738393a3b3c3d3e3f404142434445464748494a4b4c4d4e4f",
         "606162636465666768696a6b6c6d6e6f707172737475767778797a7b7c7d7e7f808182838485868788898a8b"
         "8c8d8e8f909192939495969798999a9b9c9d9e9fa0a1a2a3a4a5a6a7a8a9aaabacadaeaf",
         "b0b1b2b3b4b5b6b7b8b9babbbcbdbebfc0c1c2c3c4c5c6c7c8c9cacbcccdcecfd0d1d2d3d4d5d6d7d8d9dadb"
         "dcdddedfe0e1e2e3e4e5e6e7e8e9eaebecedeeeff0f1f2f3f4f5f6f7f8f9fafbfcfdfeff",
         82,
         "b11e398dc80327a1c8e7f78c596a49344f012eda2d4efad8a050cc4c19afa97c59045a99cac7827271cb41c6"
         "5e590e09da3275600c2f09b8367793a9aca3db71cc30c58179ec3e87c14c01d5c1f3434f1d87"},
        {"0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b", "", "", 42,
         "8da4e775a563c18f715f802a063c5a31b8a11f5c5ee1879ec3454e5f3c738d2d9d201395faa4b61a96c8"},
    };
    for (const auto& c : cases) {
        // The salt goes first here although the table lists ikm first. Both are byte vectors, so
        // swapping them would still compile and show up as a wrong key.
        auto okm = hkdf_sha256(unhex(c.salt), unhex(c.ikm), unhex(c.info), c.length);
        EXPECT_EQ(hex(okm.span()), c.okm);
    }
}

}  // namespace
}  // namespace fennu::core
