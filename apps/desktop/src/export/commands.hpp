#pragma once
// Registers the library export commands.

#include "app/context.hpp"
#include "bridge/registry.hpp"
#include "export/library_export.hpp"

namespace fennu::desktop::exports {

// `app` must outlive the registry's bodies; its export state is made when missing.
void register_export_commands(bridge::CommandRegistry& registry, app::AppContext& app,
                              ExportSeams seams);

}  // namespace fennu::desktop::exports
