/*
 * Fills buffers with random bytes from the kernel through one shared source.
 */
#include "fennu/base/random.hpp"

#include <unistd.h>

#include <algorithm>

namespace fennu::base {

namespace {

class SystemRandom final : public RandomSource {
  public:
    std::expected<void, RandomFailure> fill(std::span<uint8_t> out) override {
        while (!out.empty()) {
            // getentropy refuses more than 256 bytes a call, so 600 bytes are drawn as 256, 256
            // and 88.
            std::size_t n = std::min<std::size_t>(out.size(), 256);
            if (getentropy(out.data(), n) != 0) return std::unexpected(RandomFailure{});
            out = out.subspan(n);
        }
        return {};
    }
};

}  // namespace

RandomSource& system_random() {
    static SystemRandom random;
    return random;
}

}  // namespace fennu::base
