#pragma once
// The computer's power state as the indexer and the library status read it.

#include <optional>

namespace fennu::desktop::app {

inline constexpr int kLowBatteryPercent = 30;

struct PowerReading {
    bool on_battery = false;
    std::optional<int> battery_percent;  // absent when unknown
    bool low_power_mode = false;
    bool operator==(const PowerReading&) const = default;
};

// Low-power mode, or on battery with a known charge under 30 %.
inline bool constrained(const PowerReading& power) {
    if (power.low_power_mode) return true;
    return power.on_battery && power.battery_percent && *power.battery_percent < kLowBatteryPercent;
}

}  // namespace fennu::desktop::app
