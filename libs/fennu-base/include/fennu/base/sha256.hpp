#pragma once
// SHA-256 of files and streams, through OpenSSL (several times faster than libsodium's here).

#include <array>
#include <cstdint>
#include <span>
#include <string>

namespace fennu::base {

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

}  // namespace fennu::base
