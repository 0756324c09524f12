#pragma once
// The shell's file, folder and confirmation dialogs over GTK.

#include <memory>

#include "import/services.hpp"
#include "runtime/runtime.hpp"

namespace fennu::desktop::desktop {

// Under automation with FENNU_E2E_PICKS naming a file, the dialogs are not shown: the file
// dialog answers the file's lines as the chosen paths, the folder dialog its first line, and
// confirmations are accepted; an empty file stands for a closed dialog.
std::shared_ptr<import::Pickers> make_pickers(runtime::Runtime& runtime, bool automation);

// On the main thread as the quit begins: every open dialog of the application ends as cancelled
// (its own loop returns, so the quit goes on), and any later ask is answered as cancelled
// without showing a dialog.
void end_dialogs_for_quit();

// Main thread only: true once the quit began. A dialog shown then would have no loop to serve
// it and would hold the work that asked until the quit gives up on it.
bool dialogs_refused();

}  // namespace fennu::desktop::desktop
