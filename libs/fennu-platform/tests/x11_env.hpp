#pragma once
// For tests that need an X server: run_with_x.sh provides one, else they skip with the reason.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <optional>
#include <string>

#define FENNU_REQUIRE_X()                                                                        \
    do {                                                                                         \
        const char* ready = std::getenv("FENNU_X_READY");                                        \
        if (!ready || std::string(ready) != "1") {                                               \
            const char* why = std::getenv("FENNU_X_SKIP");                                       \
            GTEST_SKIP() << (why ? why : "run through run_with_x.sh, which starts an X server"); \
        }                                                                                        \
    } while (0)

namespace fennu::window_tests {

// The time left before the test's deadline, which run_with_x.sh sets a little before CTest's time
// limit; none when run without one. A window test waits for the event it needs until then, and
// then says what it waited for: a short clock of its own fails a slow machine for nothing.
inline std::optional<std::chrono::milliseconds> time_left() {
    const char* deadline = std::getenv("FENNU_TEST_DEADLINE");
    if (!deadline || !*deadline) return std::nullopt;
    const auto now = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::system_clock::now().time_since_epoch());
    return std::max(std::chrono::milliseconds(std::strtoll(deadline, nullptr, 10)) - now,
                    std::chrono::milliseconds(0));
}

// The deadline on the steady clock, for waits on condition variables; a year off without one.
inline std::chrono::steady_clock::time_point test_deadline() {
    return std::chrono::steady_clock::now() + time_left().value_or(std::chrono::hours(24 * 365));
}

}  // namespace fennu::window_tests
