#pragma once
// The recovery commands: the recovery file's status and saving, restoring from it, and the
// key, passphrase, copy, print and kit commands of setting one up.

#include "app/context.hpp"
#include "app/windows.hpp"
#include "bridge/registry.hpp"
#include "recovery/recovery.hpp"

namespace fennu::desktop::recovery {

inline constexpr std::chrono::seconds kClipboardClearDelay{60};

// `app` and `windows` must outlive the registry's bodies.
void register_recovery_commands(bridge::CommandRegistry& registry, app::AppContext& app,
                                app::Windows& windows, Seams seams = {});

}  // namespace fennu::desktop::recovery
