#pragma once
// Sequential byte sources: the one small interface that streaming writers and stored files share.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>

#include "fennu/base/env.hpp"
#include "fennu/base/secret.hpp"
#include "fennu/core/error.hpp"

namespace fennu::core {

class ByteReader {
  public:
    virtual ~ByteReader() = default;

    // Reads up to out.size() bytes; 0 only at the end (or for an empty buffer).
    [[nodiscard]] virtual std::expected<std::size_t, base::IoError> read(
        std::span<uint8_t> out) = 0;

    // Reads until the buffer is full or the source ends; gives the count.
    [[nodiscard]] std::expected<std::size_t, base::IoError> read_full(std::span<uint8_t> out);
    // Fills the whole buffer; the source ending first is an error.
    [[nodiscard]] std::expected<void, base::IoError> read_exact(std::span<uint8_t> out);
    // Appends everything up to the end.
    [[nodiscard]] std::expected<void, base::IoError> read_to_end(base::SecretBuffer& out);
};

// Reads a descriptor it does not own from its current offset; interrupted reads are retried.
class FdReader final : public ByteReader {
  public:
    explicit FdReader(int fd) : fd_(fd) {}
    [[nodiscard]] std::expected<std::size_t, base::IoError> read(std::span<uint8_t> out) override;

  private:
    int fd_;
};

// Reads a descriptor it does not own with positioned reads from `offset` on, leaving the
// descriptor's own offset alone, so that readers on several threads may share one descriptor.
// Reads through `env`, which must outlive the reader.
class PositionedReader final : public ByteReader {
  public:
    explicit PositionedReader(int fd, uint64_t offset = 0, base::Env& env = base::Env::real())
        : env_(&env), fd_(fd), offset_(offset) {}
    [[nodiscard]] std::expected<std::size_t, base::IoError> read(std::span<uint8_t> out) override;

  private:
    base::Env* env_;
    int fd_;
    uint64_t offset_;
};

}  // namespace fennu::core
