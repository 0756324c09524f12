/*
 * Runs XChaCha20-Poly1305 through OpenSSL. `start` derives a subkey and a short nonce for each
 * message and resets the shared context with them; seal and begin_open call it first, so one
 * object can handle many messages, one after another. Opening goes through begin_open, update_open
 * and finish_open, and the one-shot `open` chains these three and wipes its output on failure.
 */
#include "assets/chunk_cipher.hpp"

#include <openssl/evp.h>
#include <sodium.h>

#include <array>
#include <climits>
#include <new>

namespace fennu::core {

using base::wipe;

namespace {

EVP_CIPHER_CTX* ctx_of(void* p) {
    return static_cast<EVP_CIPHER_CTX*>(p);
}

}  // namespace

ChunkCipher::ChunkCipher(std::span<const uint8_t> key) : key_(key) {
    ctx_ = EVP_CIPHER_CTX_new();
    if (!ctx_) throw std::bad_alloc();
}

ChunkCipher::~ChunkCipher() {
    EVP_CIPHER_CTX_free(ctx_of(ctx_));  // clears the key schedule it holds
}

// The key's length is checked here and not in the constructor, so a key of the wrong size shows up
// as false from seal or begin_open.
bool ChunkCipher::start(std::span<const uint8_t, 24> nonce, bool encrypt) {
    if (key_.size() != crypto_core_hchacha20_KEYBYTES) return false;
    std::array<uint8_t, crypto_core_hchacha20_OUTPUTBYTES> subkey{};
    // HChaCha20 consumes the first 16 bytes of the nonce.
    crypto_core_hchacha20(subkey.data(), nonce.data(), key_.data(), nullptr);
    std::array<uint8_t, 12> iv{};
    // The other 8 bytes, 16 to 23, fill positions 4 to 11 of the 12-byte nonce; the first four
    // stay zero.
    for (std::size_t i = 0; i < 8; ++i) iv[4 + i] = nonce[16 + i];
    auto* ctx = ctx_of(ctx_);
    const bool ok = EVP_CipherInit_ex(ctx, EVP_chacha20_poly1305(), nullptr, subkey.data(),
                                      iv.data(), encrypt ? 1 : 0) == 1;
    wipe(subkey.data(), subkey.size());
    return ok;
}

bool ChunkCipher::seal(std::span<const uint8_t, 24> nonce, std::span<const uint8_t> ad,
                       std::span<const uint8_t> plaintext, std::span<uint8_t> out,
                       std::span<uint8_t, 16> tag) {
    // OpenSSL takes lengths as int, so larger input is refused before the casts below could
    // truncate it.
    if (ad.size() > INT_MAX || plaintext.size() > INT_MAX || out.size() != plaintext.size())
        return false;
    if (!start(nonce, true)) return false;
    auto* ctx = ctx_of(ctx_);
    int n = 0;
    // A null output pointer tells OpenSSL that these bytes are associated data, which must go in
    // before any plaintext.
    if (!ad.empty() &&
        EVP_EncryptUpdate(ctx, nullptr, &n, ad.data(), static_cast<int>(ad.size())) != 1)
        return false;
    if (!plaintext.empty() && EVP_EncryptUpdate(ctx, out.data(), &n, plaintext.data(),
                                                static_cast<int>(plaintext.size())) != 1)
        return false;
    uint8_t none[16];
    // A stream cipher has no bytes left to emit here, but the call completes the tag, so it must
    // come before the tag is fetched.
    if (EVP_EncryptFinal_ex(ctx, none, &n) != 1) return false;
    return EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_GET_TAG, 16, tag.data()) == 1;
}

bool ChunkCipher::open(std::span<const uint8_t, 24> nonce, std::span<const uint8_t> ad,
                       std::span<uint8_t> data, std::span<const uint8_t, 16> tag) {
    return open(nonce, ad, data, data, tag);
}

bool ChunkCipher::open(std::span<const uint8_t, 24> nonce, std::span<const uint8_t> ad,
                       std::span<const uint8_t> ciphertext, std::span<uint8_t> out,
                       std::span<const uint8_t, 16> tag) {
    // The chain stops at the first step that fails, and `out` is wiped whichever step it was.
    const bool ok = begin_open(nonce, ad) && update_open(ciphertext, out) && finish_open(tag);
    // Unauthenticated plaintext never leaves.
    if (!ok) wipe(out.data(), out.size());
    return ok;
}

bool ChunkCipher::begin_open(std::span<const uint8_t, 24> nonce, std::span<const uint8_t> ad) {
    if (ad.size() > INT_MAX || !start(nonce, false)) return false;
    int n = 0;
    return ad.empty() || EVP_DecryptUpdate(ctx_of(ctx_), nullptr, &n, ad.data(),
                                           static_cast<int>(ad.size())) == 1;
}

// May be called repeatedly; the INT_MAX limit applies to each piece, not to the whole message.
bool ChunkCipher::update_open(std::span<const uint8_t> ciphertext, std::span<uint8_t> out) {
    if (ciphertext.size() > INT_MAX || out.size() != ciphertext.size()) return false;
    int n = 0;
    return ciphertext.empty() || EVP_DecryptUpdate(ctx_of(ctx_), out.data(), &n, ciphertext.data(),
                                                   static_cast<int>(ciphertext.size())) == 1;
}

bool ChunkCipher::finish_open(std::span<const uint8_t, 16> tag) {
    auto* ctx = ctx_of(ctx_);
    std::array<uint8_t, 16> expected{};
    // Copied because the control call takes a non-const pointer.
    for (std::size_t i = 0; i < 16; ++i) expected[i] = tag[i];
    int n = 0;
    uint8_t none[16];
    // The expected tag has to be set before the final call, which compares it with the computed
    // one and fails on a difference.
    return EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_SET_TAG, 16, expected.data()) == 1 &&
           EVP_DecryptFinal_ex(ctx, none, &n) == 1;
}

}  // namespace fennu::core
