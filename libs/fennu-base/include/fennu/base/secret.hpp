#pragma once
// Buffers for keys and plaintext: zeroed whenever their bytes are released.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace fennu::base {

// Overwrites memory in a way the compiler may not drop.
void wipe(void* data, std::size_t size);
// Overwrites a text's whole buffer, spare capacity included, and empties it.
void wipe_text(std::string& text);

class SecretBuffer {
  public:
    SecretBuffer() = default;
    explicit SecretBuffer(std::size_t size);
    explicit SecretBuffer(std::span<const uint8_t> bytes);
    ~SecretBuffer();

    SecretBuffer(SecretBuffer&& other) noexcept;
    SecretBuffer& operator=(SecretBuffer&& other) noexcept;
    SecretBuffer(const SecretBuffer&) = delete;
    SecretBuffer& operator=(const SecretBuffer&) = delete;

    SecretBuffer clone() const { return SecretBuffer(span()); }

    uint8_t* data() { return data_; }
    const uint8_t* data() const { return data_; }
    std::size_t size() const { return size_; }
    bool empty() const { return size_ == 0; }
    std::span<uint8_t> span() { return {data_, size_}; }
    std::span<const uint8_t> span() const { return {data_, size_}; }
    std::string_view view() const { return {reinterpret_cast<const char*>(data_), size_}; }

    // Grows keeping the bytes; the old storage is wiped before it is freed.
    void resize(std::size_t size);
    void append(std::span<const uint8_t> bytes);
    void append(std::string_view text);
    void clear();

    uint8_t& operator[](std::size_t i) { return data_[i]; }
    uint8_t operator[](std::size_t i) const { return data_[i]; }

    // Constant-time comparison.
    bool equals(std::span<const uint8_t> other) const;

  private:
    uint8_t* data_ = nullptr;
    std::size_t size_ = 0;
    std::size_t capacity_ = 0;
};

}  // namespace fennu::base
