#pragma once
// The crash-report commands: the listing, the user's switch and the page's own errors.

#include "app/context.hpp"
#include "bridge/registry.hpp"
#include "start/crash_reports.hpp"

namespace fennu::desktop::app {

// `app` and `reports` must outlive the registry's bodies.
void register_crash_commands(bridge::CommandRegistry& registry, AppContext& app,
                             CrashReports& reports);

// The switch as set-up reads it: on only when the library is open and its setting is "1".
bool crash_setting_on(AppState& state);

}  // namespace fennu::desktop::app
