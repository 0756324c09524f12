#pragma once
// Privacy mode: one process-wide flag that stops screenshots, voice notes and watched-folder
// reads while it is on. Capture, voice and the folder watcher read it; the tray and the privacy
// command change it.

#include <atomic>
#include <optional>
#include <string>
#include <string_view>

namespace fennu::desktop::privacy {

// The library setting that keeps the mode across runs: "1" is on.
inline constexpr std::string_view kPrivacySetting = "privacy_mode";

class Privacy {
  public:
    explicit Privacy(bool paused = false) : paused_(paused) {}

    // On exactly when the stored value is "1".
    static bool paused_by_setting(const std::optional<std::string>& stored) {
        return stored && *stored == "1";
    }

    bool paused() const { return paused_.load(std::memory_order_acquire); }

    // Stores the new mode and gives the old one, so the caller knows whether it changed (leaving
    // the mode wakes the folder watcher; entering it wakes nothing).
    bool swap(bool paused) { return paused_.exchange(paused, std::memory_order_acq_rel); }

  private:
    std::atomic<bool> paused_;
};

}  // namespace fennu::desktop::privacy
