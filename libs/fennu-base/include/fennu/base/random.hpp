#pragma once
// The system random source behind a seam that tests can replace.

#include <cstdint>
#include <expected>
#include <span>

namespace fennu::base {

struct RandomFailure {};

class RandomSource {
  public:
    virtual ~RandomSource() = default;
    [[nodiscard]] virtual std::expected<void, RandomFailure> fill(std::span<uint8_t> out) = 0;
};

// getentropy(3), in slices of at most 256 bytes.
RandomSource& system_random();

}  // namespace fennu::base
