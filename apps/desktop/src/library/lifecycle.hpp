#pragma once
// The library's lifecycle as the page sees it: status, feature switches, battery saver, library
// facts, forgetting one memory and starting a new library.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>

#include "app/context.hpp"
#include "app/power.hpp"
#include "bridge/command_args.hpp"
#include "bridge/registry.hpp"
#include "fennu/base/clock.hpp"
#include "fennu/core/error.hpp"

namespace fennu::desktop::library {

inline constexpr std::string_view kBatterySaverKey = "indexing.battery_saver";
inline constexpr std::string_view kDefaultQuickSearchShortcut = "shift+alt+Space";
inline constexpr std::string_view kPreviousLibraries = "Previous Libraries";
inline constexpr int64_t kActivityWindowMs = 30LL * 24 * 60 * 60 * 1000;
inline constexpr int64_t kHourMs = 3600 * 1000;
inline constexpr int64_t kActivityRowCap = 5000;

using app::PowerReading;

struct Seams {
    // The computer's power state; none reads as plugged in without a battery.
    std::function<PowerReading()> power;
    // The quick-search shortcut's text; none when the user cleared it. Unset: the default.
    std::function<std::optional<std::string>()> quick_search_shortcut;
    // Run after a forget has released the library lock: the copies opened in other applications
    // and the open chat's citations of what is gone.
    std::function<void()> remove_open_copies;
    std::function<void()> forget_removed_sources;
    // The print self-test of smoke-test mode, started once by the first status call.
    std::function<void()> smoke_self_test;
    const base::Clock* clock = &base::system_clock();
};

// app_status's error form for a library failure: the code and its fixed message.
std::pair<std::string_view, std::string_view> status_failure(const core::LibraryError& error);
nlohmann::ordered_json app_status(app::AppContext& app, const Seams& seams);

// On unless the stored value is exactly "0"; also on with no library or a poisoned lock.
bool battery_saver_enabled(app::AppState& state);
// Why indexing holds back now: "lowPowerMode", "lowBattery", or none.
std::optional<std::string_view> battery_pause(const PowerReading& power);

// library_info's answer; the models and stored files are measured before the lock is taken.
// `waiting_for_room`: the items whose indexing waits for room, told as a count.
nlohmann::ordered_json library_info(app::AppState& state, const base::Clock& clock,
                                    std::span<const std::string> waiting_for_room = {});

// Sets the library's files aside under "Previous Libraries/Library <UTC time>" in its folder:
// the database with its side files, the stored files, the recovery file and the pre-migration
// backups. Gives the folder they went to.
[[nodiscard]] core::Result<std::filesystem::path> move_library_aside(
    const std::filesystem::path& library_folder, int64_t now_ms);

// `app` must outlive the registry's bodies.
void register_library_commands(bridge::CommandRegistry& registry, app::AppContext& app,
                               Seams seams = {});

}  // namespace fennu::desktop::library
