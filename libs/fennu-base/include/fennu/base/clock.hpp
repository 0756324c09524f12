#pragma once
// Wall-clock time in milliseconds since 1970 UTC, behind a seam tests can move.

#include <cstdint>

namespace fennu::base {

class Clock {
  public:
    virtual ~Clock() = default;
    virtual int64_t now_ms() const = 0;
};

// The system clock, which is the real Env's wall clock (Env is a Clock); a time before 1970 reads
// as 0.
const Clock& system_clock();

class FixedClock final : public Clock {
  public:
    explicit FixedClock(int64_t ms) : ms_(ms) {}
    int64_t now_ms() const override { return ms_; }
    void set(int64_t ms) { ms_ = ms; }
    void advance(int64_t ms) { ms_ += ms; }

  private:
    int64_t ms_;
};

}  // namespace fennu::base
