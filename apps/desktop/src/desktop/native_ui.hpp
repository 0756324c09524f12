#pragma once
// The GTK dialogs and clipboard behind app::NativeUi.

#include <memory>

#include "app/native_ui.hpp"
#include "runtime/runtime.hpp"

namespace fennu::desktop::desktop {

// `runtime` must outlive it: the dialogs are shown through its main-thread queue.
std::shared_ptr<app::NativeUi> make_native_ui(runtime::Runtime& runtime);

}  // namespace fennu::desktop::desktop
