/*
 * Carries out the bridge's inline commands by passing each to the windows, the viewer, the
 * downloads or the state. Most run directly on the caller's thread; hiding the quick search is
 * queued for the main thread, and opening an original goes to the runtime's blocking work.
 */
#include "start/inline_services.hpp"

#include "app/main_window.hpp"
#include "toolkit.hpp"
#include "viewer/viewer.hpp"

namespace fennu::desktop::app {

std::expected<void, std::string> AppInlineServices::set_zoom(bridge::Window window, double factor) {
    return windows_.set_zoom(window, factor);
}

void AppInlineServices::hide_quick_search() {
    runtime_.on_main([&windows = windows_] { windows.hide(bridge::Window::quick); });
}

void AppInlineServices::cancel_model_download(std::string_view feature) {
    models::cancel_model_download(*app_.downloads, feature);
}

bool AppInlineServices::quick_look_showing() {
    // The viewer may be absent, as after release_state; then no panel counts as showing.
    return app_.viewer && app_.viewer->quick_look_showing();
}

void AppInlineServices::close_quick_look_panel() {
    if (app_.viewer) app_.viewer->close_quick_look();
}

void AppInlineServices::open_original_in_background(std::string id) {
    // The task owns `id` but captures `this`, so this object must outlive it.
    runtime_.on_blocking([this, id = std::move(id)] {
        // Without a viewer the outcome is "failed"; outcomes not named below show no notice.
        const std::string_view outcome =
            app_.viewer ? app_.viewer->open_original_file(id) : std::string_view("failed");
        if (outcome == "missing")
            show_notice(*app_.state, runtime_, windows_, notice::kOriginalGone);
        else if (outcome == "noRoom")
            show_notice(*app_.state, runtime_, windows_, notice::kOriginalNoRoom);
        else if (outcome == "failed")
            show_notice(*app_.state, runtime_, windows_, notice::kOriginalOpenFailed);
    });
}

void AppInlineServices::request_search_settings() {
    app_.state->request_search_settings();
}

void AppInlineServices::show_main_window() {
    // Qualified because the member of the same name hides the free function.
    app::show_main_window(runtime_, windows_);
}

}  // namespace fennu::desktop::app
