#pragma once
// Tells its owner that something changed inside a set of folders (not what): the owner rescans.

#include <cstdint>
#include <functional>
#include <optional>

namespace fennu::platform {

struct FolderWatchOptions {
    // Changes are gathered for this long after the first one, then reported with one call.
    int64_t latency_ms = 2000;
};

// Keeps the watch running; releasing it ends the watch, and no callback runs after that.
class FolderWatch {
  public:
    virtual ~FolderWatch() = default;
};

// When changes are due to be reported: the first change opens a window of `latency_ms`, every
// change inside it joins the same report.
class ChangeCoalescer {
  public:
    explicit ChangeCoalescer(int64_t latency_ms) : latency_ms_(latency_ms) {}
    void on_change(int64_t now_ms) {
        if (!pending_) {
            pending_ = true;
            due_at_ = now_ms + latency_ms_;
        }
    }
    // Milliseconds until the report is due; nothing while no change is waiting.
    std::optional<int64_t> wait_ms(int64_t now_ms) const {
        if (!pending_) return std::nullopt;
        return due_at_ > now_ms ? due_at_ - now_ms : 0;
    }
    // True once per window, when the report is due.
    bool take_due(int64_t now_ms) {
        if (!pending_ || now_ms < due_at_) return false;
        pending_ = false;
        return true;
    }

  private:
    int64_t latency_ms_;
    bool pending_ = false;
    int64_t due_at_ = 0;
};

}  // namespace fennu::platform
