#pragma once
// The self-test's picture check in the main window's web view.

#include <string>

#include "app/windows.hpp"
#include "runtime/runtime.hpp"

namespace fennu::desktop::windows {

// The image marker line; from a worker thread.
std::string smoke_image_check(runtime::Runtime& runtime, app::Windows& windows);

}  // namespace fennu::desktop::windows
