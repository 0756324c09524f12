/*
 * Holds ChunkCipher against libsodium's XChaCha20-Poly1305, which supplies the expected bytes. One
 * test seals and opens whole buffers, one damages each input in turn and expects refusal, and one
 * opens a ciphertext in pieces through begin_open, update_open and finish_open, in that order.
 * Inputs come from generators with fixed seeds, so a failing round comes back on the next run.
 */
#include <gtest/gtest.h>
#include <sodium.h>

#include <algorithm>
#include <array>
#include <random>
#include <vector>

#include "assets/chunk_cipher.hpp"

namespace fennu::core {

namespace {

std::vector<uint8_t> random_bytes(std::mt19937_64& rng, std::size_t n) {
    std::vector<uint8_t> out(n);
    // Takes one draw per byte and keeps its low eight bits, so an added or resized call shifts the
    // inputs of the calls after it.
    for (auto& b : out) b = static_cast<uint8_t>(rng());
    return out;
}

// The bulk path must produce exactly libsodium's XChaCha20-Poly1305 bytes.
TEST(ChunkCipher, MatchesLibsodiumOnRandomInputs) {
    ASSERT_GE(sodium_init(), 0);
    std::mt19937_64 rng(20261214);
    // Sizes sit on and beside the 16-byte Poly1305 block and the 64-byte ChaCha20 block, where
    // partial blocks are handled. The twelve entries fill rounds 0 to 11; the other 28 rounds draw
    // a size below 20000.
    const std::vector<std::size_t> sizes = {0,  1,   15,   16,   63,    64,
                                            65, 255, 1000, 4096, 65537, 1 << 20};
    for (int round = 0; round < 40; ++round) {
        const std::size_t size = round < 12 ? sizes[round] : rng() % 20000;
        auto key = random_bytes(rng, 32);
        auto nonce = random_bytes(rng, 24);
        auto ad = random_bytes(rng, rng() % 90);
        auto plain = random_bytes(rng, size);

        std::vector<uint8_t> expected(size + 16);
        unsigned long long n = 0;
        crypto_aead_xchacha20poly1305_ietf_encrypt(expected.data(), &n, plain.data(), size,
                                                   ad.data(), ad.size(), nullptr, nonce.data(),
                                                   key.data());

        ChunkCipher cipher(key);
        std::vector<uint8_t> data(size);
        std::array<uint8_t, 16> tag{};
        ASSERT_TRUE(cipher.seal(std::span<const uint8_t, 24>(nonce), ad, plain, data, tag));
        // libsodium's combined output is the ciphertext followed by the 16-byte tag, while seal
        // writes the two apart, so they are joined before comparing.
        data.insert(data.end(), tag.begin(), tag.end());
        ASSERT_EQ(data, expected) << "size " << size;

        // open decrypts in place: back goes in as ciphertext without the tag and comes out as
        // plaintext.
        auto back = std::vector<uint8_t>(expected.begin(), expected.end() - 16);
        ASSERT_TRUE(cipher.open(std::span<const uint8_t, 24>(nonce), ad, back,
                                std::span<const uint8_t, 16>(tag)));
        ASSERT_EQ(back, plain);
    }
}

TEST(ChunkCipher, RefusesAndWipesWhatDoesNotAuthenticate) {
    std::mt19937_64 rng(7);
    auto key = random_bytes(rng, 32);
    auto nonce = random_bytes(rng, 24);
    const std::vector<uint8_t> ad = {1, 2, 3};
    const auto plain = random_bytes(rng, 100);
    ChunkCipher cipher(key);
    auto sealed = plain;
    std::array<uint8_t, 16> tag{};
    // Input and output are the same buffer, so this also covers sealing in place.
    ASSERT_TRUE(cipher.seal(std::span<const uint8_t, 24>(nonce), ad, sealed, sealed, tag));

    struct Case {
        const char* name;
        std::size_t data_flip, ad_flip, nonce_flip, tag_flip;  // SIZE_MAX: untouched
    };
    constexpr auto kNone = SIZE_MAX;
    // The two nonce cases differ: XChaCha20 derives a subkey from the first 16 bytes and feeds the
    // last 8 to the stream cipher, so index 3 and index 20 act at different stages.
    for (const Case& c :
         {Case{"ciphertext", 50, kNone, kNone, kNone},
          Case{"associated data", kNone, 2, kNone, kNone},
          Case{"nonce prefix", kNone, kNone, 3, kNone}, Case{"nonce tail", kNone, kNone, 20, kNone},
          Case{"tag", kNone, kNone, kNone, 15}}) {
        // Fresh copies for each case, since open overwrites data.
        auto data = sealed;
        auto a = ad;
        auto n = nonce;
        auto t = tag;
        if (c.data_flip != kNone) data[c.data_flip] ^= 1;
        if (c.ad_flip != kNone) a[c.ad_flip] ^= 1;
        if (c.nonce_flip != kNone) n[c.nonce_flip] ^= 1;
        if (c.tag_flip != kNone) t[c.tag_flip] ^= 1;
        EXPECT_FALSE(
            cipher.open(std::span<const uint8_t, 24>(n), a, data, std::span<const uint8_t, 16>(t)))
            << c.name;
        EXPECT_EQ(data, std::vector<uint8_t>(data.size(), 0)) << c.name;
    }
}

// Opening piece by piece, in pieces of any length, gives libsodium's plaintext; a damaged
// ciphertext or tag is refused at the end.
TEST(ChunkCipher, OpensPieceByPiece) {
    ASSERT_GE(sodium_init(), 0);
    std::mt19937_64 rng(20261215);
    for (int round = 0; round < 30; ++round) {
        const std::size_t size = round == 0 ? 0 : rng() % 300000;
        auto key = random_bytes(rng, 32);
        auto nonce = random_bytes(rng, 24);
        auto ad = random_bytes(rng, rng() % 60);
        const auto plain = random_bytes(rng, size);
        std::vector<uint8_t> sealed(size + 16);
        unsigned long long n = 0;
        crypto_aead_xchacha20poly1305_ietf_encrypt(sealed.data(), &n, plain.data(), size, ad.data(),
                                                   ad.size(), nullptr, nonce.data(), key.data());
        const std::vector<uint8_t> ciphertext(sealed.begin(), sealed.end() - 16);
        const std::span<const uint8_t, 16> tag(sealed.data() + size, 16);

        // 0: intact; 1: a ciphertext byte flipped; 2: the tag flipped.
        for (int damage = 0; damage < 3; ++damage) {
            // An empty ciphertext has no byte to flip, and rng() % size would divide by zero.
            if (damage == 1 && size == 0) continue;
            auto data = ciphertext;
            std::array<uint8_t, 16> t{};
            std::copy(tag.begin(), tag.end(), t.begin());
            if (damage == 1) data[rng() % size] ^= 0x40;
            if (damage == 2) t[rng() % 16] ^= 1;
            ChunkCipher cipher(key);
            ASSERT_TRUE(cipher.begin_open(std::span<const uint8_t, 24>(nonce), ad));
            std::vector<uint8_t> out(size);
            for (std::size_t at = 0; at < size;) {
                // Pieces of odd lengths, some empty, most not a multiple of the block.
                const std::size_t len = std::min<std::size_t>(size - at, rng() % 70000);
                // Pieces are accepted even when the ciphertext is damaged: the tag can be judged
                // only after the last byte, so out is unauthenticated until finish_open returns
                // true. With size 0 the loop is skipped and finish_open follows begin_open
                // directly.
                ASSERT_TRUE(cipher.update_open(std::span(data).subspan(at, len),
                                               std::span(out).subspan(at, len)));
                at += len;
            }
            EXPECT_EQ(cipher.finish_open(t), damage == 0)
                << "size " << size << " damage " << damage;
            if (damage == 0) {
                EXPECT_EQ(out, plain) << "size " << size;
            }
        }
    }
}

}  // namespace
}  // namespace fennu::core
