#pragma once
// Runs work that hangs for good when a lock is held across a wait for another thread: past a
// generous limit the test binary ends with a failure rather than holding the run until CTest's.

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <string>
#include <thread>

namespace fennu::desktop::testing {

template <typename Work>
void ends_within(std::chrono::seconds limit, const std::string& what, Work&& work) {
    std::promise<void> done;
    std::jthread guard([finished = done.get_future(), limit, what]() {
        if (finished.wait_for(limit) == std::future_status::ready) return;
        std::fprintf(stderr, "FAILED: %s did not end within %llds: it hangs\n", what.c_str(),
                     static_cast<long long>(limit.count()));
        std::fflush(stderr);
        std::_Exit(1);
    });
    work();
    done.set_value();
}

}  // namespace fennu::desktop::testing
