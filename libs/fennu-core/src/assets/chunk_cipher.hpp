#pragma once
// XChaCha20-Poly1305 for bulk data: the same bytes as libsodium's
// crypto_aead_xchacha20poly1305_ietf, computed as an HChaCha20 subkey (libsodium) followed by
// OpenSSL's ChaCha20-Poly1305 with the nonce 0x00000000 || the last 8 bytes of the 24-byte nonce,
// which is several times faster here on large buffers.

#include <cstdint>
#include <memory>
#include <span>

#include "fennu/base/secret.hpp"

namespace fennu::core {

class ChunkCipher {
  public:
    // key: 32 bytes, copied into a wiped buffer.
    explicit ChunkCipher(std::span<const uint8_t> key);
    ~ChunkCipher();
    ChunkCipher(const ChunkCipher&) = delete;
    ChunkCipher& operator=(const ChunkCipher&) = delete;

    // Another cipher under the same key, for another thread: one cipher is never shared.
    std::unique_ptr<ChunkCipher> twin() const { return std::make_unique<ChunkCipher>(key_.span()); }

    // Encrypts `plaintext` into `out` (the same size; it may be the same memory); false only when
    // the cipher library fails.
    [[nodiscard]] bool seal(std::span<const uint8_t, 24> nonce,
                            std::span<const uint8_t> associated_data,
                            std::span<const uint8_t> plaintext, std::span<uint8_t> out,
                            std::span<uint8_t, 16> tag);
    // Decrypts `data` in place; false when it does not authenticate (`data` is then wiped).
    [[nodiscard]] bool open(std::span<const uint8_t, 24> nonce,
                            std::span<const uint8_t> associated_data, std::span<uint8_t> data,
                            std::span<const uint8_t, 16> tag);
    // Decrypts `ciphertext` into `out` (the same size; it may be the same memory); false when it
    // does not authenticate (`out` is then wiped).
    [[nodiscard]] bool open(std::span<const uint8_t, 24> nonce,
                            std::span<const uint8_t> associated_data,
                            std::span<const uint8_t> ciphertext, std::span<uint8_t> out,
                            std::span<const uint8_t, 16> tag);

    // The same decryption piece by piece: begin_open, update_open over the pieces in order, then
    // finish_open with the tag. Nothing update_open produced is authentic until finish_open
    // returns true; the caller throws it away otherwise.
    [[nodiscard]] bool begin_open(std::span<const uint8_t, 24> nonce,
                                  std::span<const uint8_t> associated_data);
    // `out` is the same size as `ciphertext`, and may be the same memory.
    [[nodiscard]] bool update_open(std::span<const uint8_t> ciphertext, std::span<uint8_t> out);
    [[nodiscard]] bool finish_open(std::span<const uint8_t, 16> tag);

  private:
    bool start(std::span<const uint8_t, 24> nonce, bool encrypt);

    base::SecretBuffer key_;
    void* ctx_ = nullptr;  // EVP_CIPHER_CTX
};

}  // namespace fennu::core
