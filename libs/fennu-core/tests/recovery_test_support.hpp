/*
 * Gives the recovery tests a predictable or failing random source, and copies of secret buffers as
 * ordinary strings and vectors that can be compared and printed.
 */
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "fennu/base/random.hpp"
#include "fennu/base/secret.hpp"

namespace fennu::core::testing {

// Hands out the given bytes in turn (repeating them), or fails every call.
class ScriptedRandom final : public base::RandomSource {
  public:
    explicit ScriptedRandom(std::vector<uint8_t> bytes, bool fails = false)
        : bytes_(std::move(bytes)), fails_(fails) {}
    static ScriptedRandom failing() { return ScriptedRandom({}, true); }

    std::expected<void, base::RandomFailure> fill(std::span<uint8_t> out) override {
        // Must come before the loop: failing() leaves bytes_ empty, and the remainder by zero
        // would be undefined.
        if (fails_) return std::unexpected(base::RandomFailure{});
        // The position carries over between calls, so a second fill continues where the first
        // stopped.
        for (auto& b : out) b = bytes_[next_++ % bytes_.size()];
        return {};
    }

  private:
    std::vector<uint8_t> bytes_;
    bool fails_;
    std::size_t next_ = 0;
};

inline std::string text_of(const base::SecretBuffer& buffer) {
    return std::string(buffer.view());
}

inline std::vector<uint8_t> bytes_of(const base::SecretBuffer& buffer) {
    return {buffer.data(), buffer.data() + buffer.size()};
}

}  // namespace fennu::core::testing
