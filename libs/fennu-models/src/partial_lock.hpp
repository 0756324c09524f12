#pragma once
// One writer per partial file in this process: a second download of the same file waits here.

#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>

namespace fennu::models::detail {

class PartialFileLocks {
  public:
    class Hold {
      public:
        Hold(Hold&& o) noexcept
            : owner_(std::exchange(o.owner_, nullptr)), key_(std::move(o.key_)) {}
        Hold(const Hold&) = delete;
        Hold& operator=(const Hold&) = delete;
        Hold& operator=(Hold&&) = delete;
        ~Hold() {
            if (owner_) owner_->release(key_);
        }

      private:
        friend class PartialFileLocks;
        Hold(PartialFileLocks* owner, std::string key) : owner_(owner), key_(std::move(key)) {}
        PartialFileLocks* owner_;
        std::string key_;
    };

    static PartialFileLocks& instance();

    // Waits until no other download holds `key`; gives up (empty) once `cancel` is set.
    std::optional<Hold> acquire(const std::string& key, const std::atomic<bool>& cancel);

    // How many downloads wait for `key` (tests watch this to order two jobs).
    int waiters(const std::string& key);

  private:
    void release(const std::string& key);

    std::mutex mutex_;
    std::condition_variable released_;
    std::set<std::string> held_;
    std::map<std::string, int> waiting_;
};

}  // namespace fennu::models::detail
