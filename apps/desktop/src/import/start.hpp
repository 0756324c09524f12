#pragma once
// Set-up of file import and the folder watcher: the watcher's state, its live folder events,
// its thread, and the removals a quit interrupted.

#include "app/context.hpp"
#include "import/services.hpp"
#include "runtime/runtime.hpp"

namespace fennu::desktop::import {

// Fills the seams left empty with the real ones (the extraction helper, the runtime's sleeps and
// workers, the steady clock) and starts the watcher. `app.state` is set.
void start_import(app::AppContext& app, runtime::Runtime& runtime, ImportSeams seams);

}  // namespace fennu::desktop::import
