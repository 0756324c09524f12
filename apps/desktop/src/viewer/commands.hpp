#pragma once
// Registers the viewer, originals and preview commands.

#include "app/context.hpp"
#include "bridge/registry.hpp"
#include "viewer/viewer.hpp"

namespace fennu::desktop::viewer {

// `app` must outlive the registry's bodies; a viewer without seams is made when it has none.
void register_viewer_commands(bridge::CommandRegistry& registry, app::AppContext& app);

}  // namespace fennu::desktop::viewer
