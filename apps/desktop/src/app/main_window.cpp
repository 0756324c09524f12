#include "app/main_window.hpp"

namespace fennu::desktop::app {

void show_main_window(runtime::Runtime& runtime, Windows& windows) {
    runtime.on_main([&windows] {
        windows.open(bridge::Window::main);
        windows.emit(bridge::Window::main, "collectPending");
    });
}

void reopen(runtime::Runtime& runtime, Windows& windows) {
    for (std::size_t i = 0; i < bridge::kWindowCount; ++i)
        if (windows.is_visible(static_cast<bridge::Window>(i))) return;
    show_main_window(runtime, windows);
}

void show_notice(AppState& state, runtime::Runtime& runtime, Windows& windows,
                 std::string_view key) {
    state.set_notice(key);
    show_main_window(runtime, windows);
}

}  // namespace fennu::desktop::app
