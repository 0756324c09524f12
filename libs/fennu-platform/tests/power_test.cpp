/*
 * Checks how power_state_at turns a /sys-like directory tree into a PowerState, without touching
 * the machine's real /sys. Each table row describes a tree as a map from relative path to text;
 * read_tree writes it into a temporary directory and passes that directory as the root. The rows
 * share a discharging laptop as their base and override or add single files, so a row shows just
 * what matters to it. A separate test covers a root that does not exist.
 */
#include "fennu/platform/power.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>

#include "fennu/base/testing/files.hpp"

namespace fennu::platform {
namespace {

namespace fs = std::filesystem;
using Files = std::map<std::string, std::string>;

// Builds a fixture /sys tree: relative path -> file contents (with the kernel's newline).
PowerState read_tree(const Files& files) {
    base::testing::TempDir dir;
    for (const auto& [path, text] : files) {
        // An ofstream creates no directories, so the parents must exist before the file is opened.
        fs::create_directories((dir.path() / path).parent_path());
        // The temporary stream is closed at the end of this statement, so the text is on disk
        // before power_state_at reads it.
        std::ofstream(dir.path() / path) << text << "\n";
    }
    // Rows without supply files, such as the empty tree and the profile rows, still get an empty
    // power_supply directory; where it already exists this changes nothing.
    fs::create_directories(dir.path() / "class/power_supply");
    return power_state_at(dir.path());
}

TEST(PowerStateTest, FromSysfsFixtures) {
    struct Case {
        const char* name;
        Files files;
        PowerState expected;
    };
    const Files discharging = {{"class/power_supply/AC/type", "Mains"},
                               {"class/power_supply/AC/online", "0"},
                               {"class/power_supply/BAT0/type", "Battery"},
                               {"class/power_supply/BAT0/status", "Discharging"}};
    // Takes the base by value, so `discharging` stays unchanged for the other rows. Assigning
    // through [] replaces a file already there: "charging on mains" turns AC/online from 0 to 1.
    auto with = [](Files base, const Files& more) {
        for (const auto& [k, v] : more) base[k] = v;
        return base;
    };
    // Percentages expected from now/full: 25000000 of 50000000 gives 50, 5200000 of 5000000 would
    // be 104 but is held to 100, and -5 is held to 0. A full value of 0 gives no percentage, yet
    // the computer still counts as on battery.
    const Case cases[] = {
        {"no battery",
         {{"class/power_supply/AC/type", "Mains"}, {"class/power_supply/AC/online", "1"}},
         {false, std::nullopt, false}},
        {"empty tree", {}, {false, std::nullopt, false}},
        {"on battery, energy",
         with(discharging, {{"class/power_supply/BAT0/energy_now", "25000000"},
                            {"class/power_supply/BAT0/energy_full", "50000000"}}),
         {true, 50, false}},
        {"charge above maximum",
         with(discharging, {{"class/power_supply/BAT0/charge_now", "5200000"},
                            {"class/power_supply/BAT0/charge_full", "5000000"}}),
         {true, 100, false}},
        {"negative charge",
         with(discharging, {{"class/power_supply/BAT0/charge_now", "-5"},
                            {"class/power_supply/BAT0/charge_full", "5000000"}}),
         {true, 0, false}},
        {"maximum of zero",
         with(discharging, {{"class/power_supply/BAT0/energy_now", "5"},
                            {"class/power_supply/BAT0/energy_full", "0"}}),
         {true, std::nullopt, false}},
        {"only the kernel's percentage",
         with(discharging, {{"class/power_supply/BAT0/capacity", "73"}}),
         {true, 73, false}},
        {"charging on mains",
         with(discharging, {{"class/power_supply/AC/online", "1"},
                            {"class/power_supply/BAT0/status", "Charging"},
                            {"class/power_supply/BAT0/capacity", "40"}}),
         {false, 40, false}},
        {"a mouse battery is not the computer's",
         {{"class/power_supply/hid-mouse/type", "Battery"},
          {"class/power_supply/hid-mouse/scope", "Device"},
          {"class/power_supply/hid-mouse/status", "Discharging"},
          {"class/power_supply/hid-mouse/capacity", "12"}},
         {false, std::nullopt, false}},
        {"later battery replaces the earlier percent",
         with(discharging, {{"class/power_supply/BAT0/capacity", "10"},
                            {"class/power_supply/BAT1/type", "Battery"},
                            {"class/power_supply/BAT1/capacity", "90"}}),
         {true, 90, false}},
        {"low-power profile",
         {{"firmware/acpi/platform_profile", "low-power"}},
         {false, std::nullopt, true}},
        {"balanced profile",
         {{"firmware/acpi/platform_profile", "balanced"}},
         {false, std::nullopt, false}},
    };
    for (const auto& c : cases) {
        // Names the row in a failure message; the EXPECT checks let the remaining rows run.
        SCOPED_TRACE(c.name);
        const PowerState got = read_tree(c.files);
        EXPECT_EQ(got.on_battery, c.expected.on_battery);
        EXPECT_EQ(got.battery_percent, c.expected.battery_percent);
        EXPECT_EQ(got.low_power_mode, c.expected.low_power_mode);
    }
}

TEST(PowerStateTest, MissingSysTreeReadsAsMainsPower) {
    EXPECT_EQ(power_state_at("/nonexistent-fennu-root"), PowerState{});
}

}  // namespace
}  // namespace fennu::platform
