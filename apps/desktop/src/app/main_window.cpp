#include "app/main_window.hpp"

#include "toolkit.hpp"

namespace fennu::desktop::app {

void show_main_window(runtime::Runtime& runtime, Windows& windows) {
    runtime.on_main([&windows] {
        windows.open(bridge::Window::main);
        windows.emit(bridge::Window::main, "collectPending");
    });
}

void reopen(runtime::Runtime& runtime, Windows& windows) {
    // The panel hides once the focus leaves it, which starting the application again does; the
    // request may come first.
    if (windows.is_visible(bridge::Window::quick)) windows.hide(bridge::Window::quick);
    // A main window showing may be covered by others: the user expects it in front.
    if (!windows.is_visible(bridge::Window::main))
        for (std::size_t i = 0; i < bridge::kWindowCount; ++i)
            if (windows.is_visible(static_cast<bridge::Window>(i))) return;
    show_main_window(runtime, windows);
}

void create_quick_search_window(Windows& windows, bool self_test,
                                const std::function<void(std::string_view)>& print) {
    constexpr auto quick = bridge::Window::quick;
    if (!windows.create(quick)) {
        log::error("fennu_desktop_lib", "could not create quick search",
                   {{"error", "the window could not be made"}});
        return;
    }
    if (self_test && windows.focus_panel(quick) && windows.is_visible(quick)) {
        print("FENNU_SMOKE_PANEL_OK");
        windows.hide(quick);
    }
}

void show_notice(AppState& state, runtime::Runtime& runtime, Windows& windows,
                 std::string_view key) {
    state.set_notice(key);
    show_main_window(runtime, windows);
}

}  // namespace fennu::desktop::app
