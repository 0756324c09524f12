#pragma once
// Holds work (a search, an import) part-way, where it has let the library lock go, while the test
// runs a command that needs the lock: the command must end while the work waits.

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <future>

namespace fennu::desktop::testing {

class UnlockedHold {
  public:
    // The seam to give the work: it reports the lock let go, then waits for the command.
    std::function<void()> seam() {
        return [this, finished = command_done_.get_future().share()] {
            unlocked_.set_value();
            finished.wait();
        };
    }

    // Waits for the work to let the lock go, runs `command` and expects it to end meanwhile.
    void run_command(const std::function<void()>& command) {
        using namespace std::chrono_literals;
        ASSERT_EQ(unlocked_.get_future().wait_for(60s), std::future_status::ready);
        auto running = std::async(std::launch::async, command);
        EXPECT_EQ(running.wait_for(60s), std::future_status::ready)
            << "the command waited for the held work";
        command_done_.set_value();
        running.get();
    }

  private:
    std::promise<void> unlocked_;
    std::promise<void> command_done_;
};

}  // namespace fennu::desktop::testing
