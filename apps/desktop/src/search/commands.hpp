#pragma once
// Registers the search-side commands.

#include "app/context.hpp"
#include "bridge/registry.hpp"
#include "runtime/runtime.hpp"
#include "search/search.hpp"

namespace fennu::desktop::search {

// The seams of the running application: its embedding server, wall clock, runtime threads and
// model folder.
SearchSeams application_seams(app::AppContext& app, runtime::Runtime& runtime);

// `app` and the runtime must outlive the registry's bodies.
void register_search_commands(bridge::CommandRegistry& registry, app::AppContext& app,
                              SearchSeams seams);

}  // namespace fennu::desktop::search
