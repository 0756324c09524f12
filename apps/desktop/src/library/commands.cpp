/*
 * Answers the page's library commands: status, search switches, the battery setting, forgetting a
 * memory and starting a new library. Each handler is registered with references to the
 * application's context, so that context has to outlive the registry, while the seams are copied
 * into the handlers that use them. Work on the library goes through its lock. The two commands
 * that destroy or move data check their texts and ask the user first, and they hold no lock while
 * the dialog is open.
 */
#include <filesystem>

#include "app/confirm.hpp"
#include "fennu/base/os_error_text.hpp"
#include "fennu/core/forget.hpp"
#include "fennu/core/library.hpp"
#include "fennu/core/migrations.hpp"
#include "fennu/core/settings.hpp"
#include "library/lifecycle.hpp"
#include "toolkit.hpp"

namespace fennu::desktop::library {

namespace {

using bridge::Caller;
using bridge::Command;
using bridge::Reply;
namespace args = bridge::args;

// Gives a reply of one field, such as {"state": "deleted"}.
nlohmann::ordered_json state_only(std::string_view state) {
    nlohmann::ordered_json out;
    out["state"] = state;
    return out;
}

// Without a user interface the answer is no, so nothing is erased or moved aside unasked.
bool ask(app::AppContext& app, const bridge::Confirm& texts) {
    return app.ui != nullptr && app.ui->confirm(texts);
}

// Erases the memory and, when it was there, the pre-migration backups that still hold it.
std::string_view erase_under_lock(app::AppState& state, std::string_view id) {
    // Held to the end of the function, so the erasure and the removal of the backups happen under
    // one lock.
    auto access = state.lock_library();
    if (!access || !**access) return "failed";
    core::Library& library = ***access;
    auto erased = core::erase_memory(library, id);
    if (!erased) {
        log::error("fennu_desktop_lib::forget", "could not delete a memory",
                   {{"error", erased.error().message()}});
        return "failed";
    }
    // Nothing was erased, so the backups are left alone.
    if (!*erased) return "notFound";
    for (const auto& backup : core::list_backups(library.root() / core::kDatabaseFileName)) {
        // A backup that cannot be removed is only logged, and the outcome stays "deleted".
        // `remove` also returns false without an error when the file was already gone, which is
        // why the log text has two cases.
        std::error_code ec;
        if (!std::filesystem::remove(backup, ec) || ec)
            log::warn("fennu_core::db", "could not remove a library backup",
                      {{"error", ec ? base::os_error_text(ec) : "not found"}});
    }
    return "deleted";
}

// With no library open, or with switches that cannot be read, the reply is an empty list and not
// an error.
nlohmann::ordered_json feature_list(app::AppState& state) {
    nlohmann::ordered_json out = nlohmann::ordered_json::array();
    auto access = state.lock_library();
    if (!access || !**access) return out;
    auto switches = core::load_feature_switches(***access);
    if (!switches) return out;
    for (core::Feature feature : core::kFeatures) {
        nlohmann::ordered_json item;
        item["name"] = core::feature_name(feature);
        item["on"] = switches->is_on(feature);
        item["needsGpu"] = false;
        item["onProcessor"] = false;
        out.push_back(std::move(item));
    }
    return out;
}

// True only once the value is stored. A failed write is logged under the caller's target, while a
// library that is not open gives false without a log line.
bool store_setting(app::AppState& state, std::string_view key, std::string_view value,
                   std::string_view target, std::string_view message) {
    auto access = state.lock_library();
    if (!access || !**access) return false;
    if (auto stored = core::set_setting(***access, key, value); !stored) {
        log::error(target, message, {{"error", stored.error().message()}});
        return false;
    }
    return true;
}

}  // namespace

void register_library_commands(bridge::CommandRegistry& registry, app::AppContext& app,
                               Seams seams) {
    registry.add<Command::app_status>(
        [&app, seams](const Caller&, args::AppStatus) -> Reply { return app_status(app, seams); });

    registry.add<Command::feature_switches>(
        [&app](const Caller&, args::FeatureSwitches) -> Reply { return feature_list(*app.state); });
    registry.add<Command::set_feature_switch>(
        [&app](const Caller&, args::SetFeatureSwitch a) -> Reply {
            // The page sends a feature's name, but the setting is stored under its key. A name
            // that matches no feature gives false and stores nothing.
            auto feature = core::feature_from_name(a.name);
            if (!feature) return false;
            return store_setting(*app.state, core::feature_key(*feature), a.on ? "on" : "off",
                                 "fennu_desktop_lib::features", "could not change a search switch");
        });

    registry.add<Command::battery_setting>(
        [&app, seams](const Caller&, args::BatterySetting) -> Reply {
            nlohmann::ordered_json out;
            const bool enabled = battery_saver_enabled(*app.state);
            out["enabled"] = enabled;
            std::optional<std::string_view> paused;
            // The power state is asked for only while the saver is on, so a null `paused` can mean
            // that the saver is off, that no power source was given, or that nothing calls for a
            // pause.
            if (enabled && seams.power) paused = battery_pause(seams.power());
            if (paused)
                out["paused"] = *paused;
            else
                out["paused"] = nullptr;
            return out;
        });
    registry.add<Command::set_battery_saver>([&app](const Caller&,
                                                    args::SetBatterySaver a) -> Reply {
        return store_setting(*app.state, kBatterySaverKey, a.on ? "1" : "0",
                             "fennu_desktop_lib::battery", "could not change the battery setting");
    });

    registry.add<Command::library_info>([&app, seams](const Caller&, args::LibraryInfo) -> Reply {
        return library_info(*app.state, *seams.clock, app.room_waits.items());
    });

    registry.add<Command::forget_memory>(
        [&app, seams](const Caller&, args::ForgetMemory a) -> Reply {
            auto texts = app::validated(std::move(a.confirm));
            if (!texts) return state_only("failed");
            // Checked before the dialog, so the user is never asked to confirm forgetting an id
            // that cannot exist.
            if (!is_uuid_any_case(a.id)) return state_only("notFound");
            if (!ask(app, *texts)) return state_only("cancelled");
            // The clean-up calls below run after any outcome, "failed" and "notFound" included.
            const std::string_view outcome = erase_under_lock(*app.state, a.id);
            // After the lock is released: these take locks of their own.
            if (seams.remove_open_copies) seams.remove_open_copies();
            if (seams.forget_removed_sources) seams.forget_removed_sources();
            return state_only(outcome);
        });

    registry.add<Command::start_new_library>(
        [&app, seams](const Caller&, args::StartNewLibrary a) -> Reply {
            auto texts = app::validated(std::move(a.confirm));
            if (!texts) return state_only("failed");
            {
                auto access = app.state->lock_library();
                // The reverse of the other handlers' test: this goes on only when the lock was
                // taken and no library is open, so a working library is never moved aside.
                if (!access || **access) return state_only("failed");
            }
            // The block above has released the lock by now, so the dialog below does not keep
            // others waiting for it.
            const auto& folder = app.state->library_folder();
            if (!folder) return state_only("failed");
            if (!ask(app, *texts)) return state_only("cancelled");
            auto moved = move_library_aside(*folder, seams.clock->now_ms());
            if (!moved) {
                log::error("fennu_desktop_lib", "could not move the old library aside",
                           {{"error", moved.error().message()}});
                return state_only("failed");
            }
            // Reached only once the old library has been moved; after a refusal or a failed move
            // the application keeps running as it was.
            if (app.relaunch_after_library_change) app.relaunch_after_library_change();
            return state_only("started");
        });
}

}  // namespace fennu::desktop::library
