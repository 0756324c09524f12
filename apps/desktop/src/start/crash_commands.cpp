#include "start/crash_commands.hpp"

#include "fennu/core/settings.hpp"
#include "toolkit.hpp"

namespace fennu::desktop::app {

namespace {

constexpr std::string_view kStateTarget = "fennu_desktop_lib::state";

bool store_switch(AppState& state, bool on) {
    auto access = state.lock_library();
    if (!access || !**access) return false;
    auto stored = core::set_setting(***access, kCrashSetting, on ? "1" : "0");
    if (!stored) {
        log::error(kStateTarget, "could not store the crash-report setting",
                   {{"error", stored.error().message()}});
        return false;
    }
    return true;
}

}  // namespace

bool crash_setting_on(AppState& state) {
    auto access = state.lock_library();
    if (!access || !**access) return false;
    auto value = core::get_setting(***access, kCrashSetting);
    return value && *value == "1";
}

void register_crash_commands(bridge::CommandRegistry& registry, AppContext& app,
                             CrashReports& reports) {
    using bridge::Caller;
    using bridge::Command;
    using bridge::Reply;
    namespace args = bridge::args;

    registry.add<Command::crash_reports>(
        [&reports](const Caller&, args::CrashReports) -> Reply { return reports.listing(); });
    registry.add<Command::report_window_error>(
        [&reports](const Caller&, args::ReportWindowError a) -> Reply {
            reports.report_page_error(a.name, a.stack);
            return nullptr;
        });
    registry.add<Command::set_crash_reports>(
        [&app, &reports](const Caller&, args::SetCrashReports a) -> Reply {
            if (!store_switch(*app.state, a.on)) return false;
            reports.set_on(a.on);
            prepare_signal_report();
            // Switched on, the sender would start here; this build names no endpoint.
            if (!a.on) reports.remove_unsent();
            return true;
        });
}

}  // namespace fennu::desktop::app
