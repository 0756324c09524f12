#include "fennu/base/clock.hpp"

#include <chrono>

namespace fennu::base {

namespace {

class SystemClock final : public Clock {
  public:
    int64_t now_ms() const override {
        auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                      std::chrono::system_clock::now().time_since_epoch())
                      .count();
        return ms < 0 ? 0 : ms;
    }
};

}  // namespace

const Clock& system_clock() {
    static const SystemClock clock;
    return clock;
}

}  // namespace fennu::base
