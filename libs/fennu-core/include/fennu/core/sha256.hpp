#pragma once
// SHA-256 of files and streams, through OpenSSL (several times faster than libsodium's here).

#include <array>
#include <cstdint>
#include <span>
#include <string>

#include "fennu/core/byte_reader.hpp"

namespace fennu::core {

class Sha256 {
  public:
    using Digest = std::array<uint8_t, 32>;

    Sha256();
    ~Sha256();
    Sha256(Sha256&& other) noexcept;
    Sha256& operator=(Sha256&& other) noexcept;
    Sha256(const Sha256&) = delete;
    Sha256& operator=(const Sha256&) = delete;

    void update(std::span<const uint8_t> bytes);
    Digest finish();
    // 64 lower-case hexadecimal digits.
    std::string finish_hex();

  private:
    void* ctx_ = nullptr;  // EVP_MD_CTX
};

std::string sha256_hex(std::span<const uint8_t> bytes);

// Feeds every byte read from the inner reader into a running SHA-256.
class HashingReader final : public ByteReader {
  public:
    explicit HashingReader(ByteReader& inner) : inner_(inner) {}
    [[nodiscard]] std::expected<std::size_t, IoError> read(std::span<uint8_t> out) override;
    std::string finish_hex() { return hash_.finish_hex(); }

  private:
    ByteReader& inner_;
    Sha256 hash_;
};

}  // namespace fennu::core
