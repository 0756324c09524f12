/*
 * Reads the computer's power state from the small text files of a sysfs tree whose root is a
 * parameter. Single values go through helpers that give nothing for a missing or malformed file,
 * so absent hardware falls back to defaults. Adapters and batteries are then combined into one
 * answer.
 */
#include "fennu/platform/power.hpp"

#include <algorithm>
#include <charconv>
#include <fstream>
#include <string>
#include <vector>

namespace fennu::platform {

namespace {

namespace fs = std::filesystem;

std::optional<std::string> read_line(const fs::path& path) {
    std::ifstream in(path);
    if (!in) return std::nullopt;
    std::string line;
    // Only the first line counts. An empty file gives an empty string, not nullopt.
    std::getline(in, line, '\n');
    if (in.bad()) return std::nullopt;
    while (!line.empty() && (line.back() == ' ' || line.back() == '\r' || line.back() == '\t'))
        line.pop_back();
    return line;
}

std::optional<int64_t> read_number(const fs::path& path) {
    auto text = read_line(path);
    if (!text) return std::nullopt;
    int64_t value = 0;
    auto [end, ec] = std::from_chars(text->data(), text->data() + text->size(), value);
    // The whole line must be a number: "95%" is refused, not read as 95.
    if (ec != std::errc() || end != text->data() + text->size()) return std::nullopt;
    return value;
}

// 41 of 50 gives 82; 299 of 300 is cut to 99. A reading above full counts as 100 and one below
// zero as 0, while a full value of zero or less gives nothing.
std::optional<int> percent_of(std::optional<int64_t> current, std::optional<int64_t> maximum) {
    if (!current || !maximum || *maximum <= 0) return std::nullopt;
    if (*current < 0) return 0;
    return static_cast<int>(std::min(*current, *maximum) * 100 / *maximum);
}

// The kernel reports capacities either as energy (µWh) or as charge (µAh); a battery without
// either still reports its own percentage.
std::optional<int> battery_percent(const fs::path& battery) {
    if (auto p =
            percent_of(read_number(battery / "energy_now"), read_number(battery / "energy_full")))
        return p;
    if (auto p =
            percent_of(read_number(battery / "charge_now"), read_number(battery / "charge_full")))
        return p;
    if (auto capacity = read_number(battery / "capacity"))
        return static_cast<int>(std::clamp<int64_t>(*capacity, 0, 100));
    return std::nullopt;
}

}  // namespace

PowerState power_state_at(const fs::path& sys_root) {
    PowerState state;
    state.low_power_mode =
        read_line(sys_root / "firmware/acpi/platform_profile").value_or("") == "low-power";

    std::vector<fs::path> supplies;
    std::error_code ec;
    for (fs::directory_iterator it(sys_root / "class/power_supply", ec), end; !ec && it != end;
         it.increment(ec))
        supplies.push_back(it->path());
    // Directory order is not fixed; sorting makes the result repeatable, as the last battery with
    // a readable percentage wins below.
    std::sort(supplies.begin(), supplies.end());

    bool external_online = false;
    bool discharging = false;
    for (const auto& supply : supplies) {
        const std::string type = read_line(supply / "type").value_or("");
        // The prefix also covers types such as "USB_C".
        if (type == "Mains" || type.starts_with("USB")) {
            if (read_number(supply / "online").value_or(0) == 1) external_online = true;
            continue;
        }
        // Batteries of a mouse or a keyboard report the scope "Device": not the computer's own.
        if (type != "Battery" || read_line(supply / "scope").value_or("System") == "Device")
            continue;
        if (read_line(supply / "status").value_or("") == "Discharging") discharging = true;
        if (auto percent = battery_percent(supply)) state.battery_percent = percent;
    }
    // A battery that discharges while an adapter is online does not count as running on battery.
    state.on_battery = discharging && !external_online;
    return state;
}

PowerState power_state() {
    return power_state_at("/sys");
}

}  // namespace fennu::platform
