#pragma once
// A mutex-guarded value that is poisoned when a holder fails (throws) while holding it; only a
// holder that rebuilds the value from scratch may clear the mark.

#include <exception>
#include <expected>
#include <mutex>
#include <utility>

namespace fennu::base {

struct Poisoned {};

template <typename T>
class PoisonableMutex {
  public:
    class Guard {
      public:
        Guard(Guard&& other) noexcept
            : owner_(std::exchange(other.owner_, nullptr)),
              lock_(std::move(other.lock_)),
              uncaught_(other.uncaught_) {}
        Guard(const Guard&) = delete;
        Guard& operator=(const Guard&) = delete;
        Guard& operator=(Guard&&) = delete;
        ~Guard() {
            if (owner_ && std::uncaught_exceptions() > uncaught_) owner_->poisoned_ = true;
        }

        // Marks the value unusable, for a holder that fails without throwing through the guard.
        void poison() { owner_->poisoned_ = true; }

        // True when a holder failed before: the value may be half-changed.
        bool poisoned() const { return owner_->poisoned_; }

        // For a holder that has replaced a poisoned value with a sound one.
        void clear_poison() { owner_->poisoned_ = false; }

        T& operator*() { return owner_->value_; }
        T* operator->() { return &owner_->value_; }

      private:
        friend class PoisonableMutex;
        explicit Guard(PoisonableMutex* owner)
            : owner_(owner), lock_(owner->mutex_), uncaught_(std::uncaught_exceptions()) {}
        PoisonableMutex* owner_;
        std::unique_lock<std::mutex> lock_;
        int uncaught_;
    };

    template <typename... Args>
    explicit PoisonableMutex(Args&&... args) : value_(std::forward<Args>(args)...) {}

    // Blocks for the lock; a poisoned value is never handed out again.
    [[nodiscard]] std::expected<Guard, Poisoned> lock() {
        Guard g(this);
        if (poisoned_) return std::unexpected(Poisoned{});
        return g;
    }

    // Hands out the guard even when poisoned, for values the holder can rebuild from scratch
    // (`Guard::poisoned` tells; the mark stays until the holder clears it).
    [[nodiscard]] Guard lock_for_rebuild() { return Guard(this); }

    bool is_poisoned() {
        std::lock_guard l(mutex_);
        return poisoned_;
    }

  private:
    std::mutex mutex_;
    bool poisoned_ = false;
    T value_;
};

}  // namespace fennu::base
