#pragma once
// Whether the computer runs on its battery, how full it is, and whether low-power mode is on.

#include <filesystem>
#include <optional>

namespace fennu::platform {

struct PowerState {
    bool on_battery = false;
    // The internal battery's charge, 0 to 100; absent without one or without both capacities.
    std::optional<int> battery_percent;
    bool low_power_mode = false;

    bool operator==(const PowerState&) const = default;
};

PowerState power_state();
// The same, read from a copy of the /sys tree rooted at `sys_root`.
PowerState power_state_at(const std::filesystem::path& sys_root);

}  // namespace fennu::platform
