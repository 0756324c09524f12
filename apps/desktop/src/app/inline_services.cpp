/*
 * Passes small requests on to the windows, the model downloads or the application's state, and
 * queues window work for the main thread where the caller must not do it itself.
 */
#include "app/inline_services.hpp"

#include "app/main_window.hpp"
#include "toolkit.hpp"

namespace fennu::desktop::app {

std::expected<void, std::string> AppInlineServices::set_zoom(bridge::Window window, double factor) {
    return windows_.set_zoom(window, factor);
}

void AppInlineServices::hide_quick_search() {
    // The task may run after this call has returned, so it captures the windows and not `this`;
    // they must outlive it.
    runtime_.on_main([&windows = windows_] { windows.hide(bridge::Window::quick); });
}

void AppInlineServices::cancel_model_download(std::string_view feature) {
    models::cancel_model_download(*app_.downloads, feature);
}

void AppInlineServices::open_original_in_background(std::string) {
    // Opening originals comes with the viewer; until then the page is told it failed.
    log::warn("fennu_desktop_lib::viewer", "opening originals is not built yet");
    show_notice(*app_.state, runtime_, windows_, notice::kOriginalOpenFailed);
}

void AppInlineServices::request_search_settings() {
    app_.state->request_search_settings();
}

void AppInlineServices::show_main_window() {
    app::show_main_window(runtime_, windows_);
}

}  // namespace fennu::desktop::app
