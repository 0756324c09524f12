#include "fennu/base/secret.hpp"

#include <sodium.h>

#include <cstdlib>
#include <cstring>
#include <new>
#include <utility>

namespace fennu::base {

void wipe(void* data, std::size_t size) {
    if (data && size) sodium_memzero(data, size);
}

void wipe_text(std::string& text) {
    text.resize(text.capacity());
    wipe(text.data(), text.size());
    text.clear();
}

SecretBuffer::SecretBuffer(std::size_t size) {
    resize(size);
}

SecretBuffer::SecretBuffer(std::span<const uint8_t> bytes) {
    append(bytes);
}

// Bytes past the size are always zero (allocated zeroed, wiped when the size shrinks), so only
// the size is wiped: the untouched rest of a large allocation is never faulted in for nothing.
SecretBuffer::~SecretBuffer() {
    wipe(data_, size_);
    std::free(data_);
}

SecretBuffer::SecretBuffer(SecretBuffer&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)),
      size_(std::exchange(other.size_, 0)),
      capacity_(std::exchange(other.capacity_, 0)) {}

SecretBuffer& SecretBuffer::operator=(SecretBuffer&& other) noexcept {
    if (this != &other) {
        wipe(data_, size_);
        std::free(data_);
        data_ = std::exchange(other.data_, nullptr);
        size_ = std::exchange(other.size_, 0);
        capacity_ = std::exchange(other.capacity_, 0);
    }
    return *this;
}

void SecretBuffer::resize(std::size_t size) {
    if (size > capacity_) {
        // The first size exactly (a buffer is mostly made at the size it keeps), then doubling
        // for appends.
        std::size_t cap = capacity_ ? capacity_ : size;
        while (cap < size) cap *= 2;
        auto* fresh = static_cast<uint8_t*>(std::calloc(cap, 1));
        if (!fresh) throw std::bad_alloc();
        if (size_) std::memcpy(fresh, data_, size_);
        wipe(data_, size_);
        std::free(data_);
        data_ = fresh;
        capacity_ = cap;
    } else if (size < size_) {
        wipe(data_ + size, size_ - size);
    }
    size_ = size;
}

void SecretBuffer::append(std::span<const uint8_t> bytes) {
    if (bytes.empty()) return;
    std::size_t old = size_;
    resize(size_ + bytes.size());
    std::memcpy(data_ + old, bytes.data(), bytes.size());
}

void SecretBuffer::append(std::string_view text) {
    append(std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
}

void SecretBuffer::clear() {
    resize(0);
}

bool SecretBuffer::equals(std::span<const uint8_t> other) const {
    if (other.size() != size_) return false;
    if (size_ == 0) return true;
    return sodium_memcmp(data_, other.data(), size_) == 0;
}

}  // namespace fennu::base
