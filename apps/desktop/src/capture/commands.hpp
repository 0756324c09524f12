#pragma once
// The capture commands and the capture state's start.

#include <memory>

#include "app/context.hpp"
#include "bridge/registry.hpp"
#include "capture/capture.hpp"
#include "import/services.hpp"
#include "runtime/runtime.hpp"

namespace fennu::desktop::capture {

// Fills the seams the application gives from the runtime (threads, main-thread posts, sleeps,
// the notices that bring `windows`' main window forward, the excluded list) and attaches them
// with `windows` to the capture state. `windows` must outlive the capture.
void attach_capture(app::AppContext& app, runtime::Runtime& runtime, app::Windows& windows,
                    CaptureSeams seams);

// `app`, its capture state and `pickers` must outlive the registry's bodies.
void register_capture_commands(bridge::CommandRegistry& registry, app::AppContext& app,
                               std::shared_ptr<import::Pickers> pickers);

}  // namespace fennu::desktop::capture
