#pragma once
// Bringing the main window forward from anywhere, with something for its page to collect.

#include <string_view>

#include "app/state.hpp"
#include "app/windows.hpp"
#include "runtime/runtime.hpp"

namespace fennu::desktop::app {

// Any thread; never waits. On the main thread: shows, raises and focuses the main window and
// tells its page to collect what is pending.
void show_main_window(runtime::Runtime& runtime, Windows& windows);

// The user opened the application again: with no window showing, the main window comes back
// as above; with one showing, nothing changes. Main thread.
void reopen(runtime::Runtime& runtime, Windows& windows);

// Leaves the notice key for take_notice (a newer one replaces it), then shows the main window.
void show_notice(AppState& state, runtime::Runtime& runtime, Windows& windows,
                 std::string_view key);

}  // namespace fennu::desktop::app
