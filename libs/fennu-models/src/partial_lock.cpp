/*
 * Lets one holder at a time work on a key: acquire blocks until the key is free and returns a
 * Hold, whose destructor calls release, which wakes all waiters to look at their own key again.
 */
#include "partial_lock.hpp"

#include <chrono>

namespace fennu::models::detail {

PartialFileLocks& PartialFileLocks::instance() {
    static PartialFileLocks locks;
    return locks;
}

std::optional<PartialFileLocks::Hold> PartialFileLocks::acquire(const std::string& key,
                                                                const std::atomic<bool>& cancel) {
    std::unique_lock lock(mutex_);
    if (held_.contains(key)) {
        ++waiting_[key];
        while (held_.contains(key) && !cancel.load()) {
            // Woken by a release; the time-out only bounds how late a cancel is seen.
            released_.wait_for(lock, std::chrono::milliseconds(100));
        }
        if (--waiting_[key] == 0) waiting_.erase(key);
        // Only a key that is still held gives up; if a release and a cancel coincide, the caller
        // gets the key.
        if (held_.contains(key)) return std::nullopt;
    }
    held_.insert(key);
    return Hold(this, key);
}

int PartialFileLocks::waiters(const std::string& key) {
    std::lock_guard lock(mutex_);
    auto it = waiting_.find(key);
    return it == waiting_.end() ? 0 : it->second;
}

void PartialFileLocks::release(const std::string& key) {
    {
        std::lock_guard lock(mutex_);
        held_.erase(key);
    }
    released_.notify_all();
}

}  // namespace fennu::models::detail
