#pragma once
// One copy of the application per library: an exclusive advisory lock on "fennu.lock" in the
// data folder, retried for just under 3 seconds before the new copy gives way, or at once when the
// running copy takes its request to come forward.

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <thread>

#include "fennu/base/unique_fd.hpp"

namespace fennu::desktop::app {

inline constexpr std::chrono::milliseconds kLockRetry{100};

// The held lock; dropping it closes the descriptor, which drops the lock.
class LibraryLock {
  public:
    explicit LibraryLock(base::UniqueFd fd) : fd_(std::move(fd)) {}
    // For a relaunch: lets the next copy in while this one still ends. The descriptor stays open.
    void unlock();

  private:
    base::UniqueFd fd_;
};

struct LockSeams {
    std::function<std::chrono::steady_clock::time_point()> now = [] {
        return std::chrono::steady_clock::now();
    };
    std::function<void(std::chrono::milliseconds)> sleep = [](std::chrono::milliseconds d) {
        std::this_thread::sleep_for(d);
    };
    // Asked once when another copy holds the lock: true when that copy took the request to
    // bring its window forward, so this one gives way at once rather than after the retries.
    std::function<bool()> hand_over;
};

struct LockResult {
    enum class Kind { Held, NotTaken, AnotherCopy };
    Kind kind;
    std::optional<LibraryLock> lock;  // Held only
    bool handed_over = false;         // AnotherCopy: the running copy took the request
};

// Logs "could not take the library lock" (NotTaken) or "another copy of Fennu is using this
// library; quitting" (AnotherCopy); the caller ends the process on AnotherCopy. Without a data
// folder: NotTaken, silently.
LockResult take_library_lock(const std::optional<std::filesystem::path>& data_dir,
                             const LockSeams& seams = {});

}  // namespace fennu::desktop::app
