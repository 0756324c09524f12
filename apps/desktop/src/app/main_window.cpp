#include "app/main_window.hpp"

namespace fennu::desktop::app {

void show_main_window(runtime::Runtime& runtime, Windows& windows) {
    runtime.on_main([&windows] {
        windows.open(bridge::Window::main);
        windows.emit(bridge::Window::main, "collectPending");
    });
}

void show_notice(AppState& state, runtime::Runtime& runtime, Windows& windows,
                 std::string_view key) {
    state.set_notice(key);
    show_main_window(runtime, windows);
}

}  // namespace fennu::desktop::app
