#pragma once
// Bringing the main window forward from anywhere, with something for its page to collect.

#include <functional>
#include <string_view>

#include "app/state.hpp"
#include "app/windows.hpp"
#include "runtime/runtime.hpp"

namespace fennu::desktop::app {

// Any thread; never waits. On the main thread: shows, raises and focuses the main window and
// tells its page to collect what is pending.
void show_main_window(runtime::Runtime& runtime, Windows& windows);

// The user opened the application again: the quick-search panel goes as when it loses the focus;
// then with the main window or no window showing, the main window comes to the front as above;
// with another window alone showing, nothing more changes. Main thread.
void reopen(runtime::Runtime& runtime, Windows& windows);

// At start: the quick-search panel made hidden, its page loading. With `self_test`, it is then
// shown and focused once: when it shows, `print` gets "FENNU_SMOKE_PANEL_OK" and it is hidden
// again. Main thread.
void create_quick_search_window(Windows& windows, bool self_test,
                                const std::function<void(std::string_view)>& print);

// Leaves the notice key for take_notice (a newer one replaces it), then shows the main window.
void show_notice(AppState& state, runtime::Runtime& runtime, Windows& windows,
                 std::string_view key);

}  // namespace fennu::desktop::app
