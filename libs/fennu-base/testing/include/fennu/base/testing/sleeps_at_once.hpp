#pragma once
// An Env whose monotonic time passes only when slept, and at once: a wait for something that does
// not come ends without the test waiting, and how long it was is what was slept.

#include <atomic>
#include <chrono>
#include <cstdint>

#include "fennu/base/env.hpp"

namespace fennu::base::testing {

class SleepsAtOnce final : public EnvWrapper {
  public:
    SleepsAtOnce() : EnvWrapper(Env::real()) {}
    std::chrono::steady_clock::time_point monotonic_now() const override {
        return std::chrono::steady_clock::time_point{} + slept();
    }
    void sleep_for(std::chrono::nanoseconds duration) override { slept_ns_ += duration.count(); }
    std::chrono::nanoseconds slept() const { return std::chrono::nanoseconds(slept_ns_.load()); }

  private:
    std::atomic<int64_t> slept_ns_{0};
};

}  // namespace fennu::base::testing
