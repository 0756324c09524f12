// PLACEHOLDER until the windows work lands: one GtkWindow with an empty WebKitWebView per label,
// no page, no bridge. Closing the main window ends the loop so the application can be left.

#include "windows/shell.hpp"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <array>

namespace fennu::desktop::windows {

struct Shell::Impl {
    std::array<GtkWidget*, bridge::kWindowCount> windows{};
    std::array<WebKitWebView*, bridge::kWindowCount> views{};
};

Shell::Shell(const bridge::Dispatcher&, ShellOptions) : impl_(std::make_unique<Impl>()) {}

Shell::~Shell() {
    close_all();
}

void Shell::open(bridge::Window window) {
    const auto i = static_cast<std::size_t>(window);
    if (!impl_->windows[i]) {
        GtkWidget* w = gtk_window_new(GTK_WINDOW_TOPLEVEL);
        gtk_window_set_title(GTK_WINDOW(w), "Fennu");
        gtk_window_set_default_size(GTK_WINDOW(w), 1100, 720);
        auto* view = WEBKIT_WEB_VIEW(webkit_web_view_new());
        gtk_container_add(GTK_CONTAINER(w), GTK_WIDGET(view));
        if (window == bridge::Window::main)
            g_signal_connect(w, "delete-event", G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer) {
                                 gtk_main_quit();
                                 return TRUE;
                             }),
                             nullptr);
        impl_->windows[i] = w;
        impl_->views[i] = view;
    }
    gtk_widget_show_all(impl_->windows[i]);
    gtk_window_present(GTK_WINDOW(impl_->windows[i]));
}

void Shell::hide(bridge::Window window) {
    if (auto* w = impl_->windows[static_cast<std::size_t>(window)]) gtk_widget_hide(w);
}

bool Shell::is_visible(bridge::Window window) const {
    auto* w = impl_->windows[static_cast<std::size_t>(window)];
    return w && gtk_widget_get_visible(w);
}

void Shell::emit(bridge::Window, std::string_view) {}

void Shell::close_all() {
    for (auto*& w : impl_->windows) {
        if (w) gtk_widget_destroy(w);
        w = nullptr;
    }
    impl_->views = {};
}

std::expected<void, std::string> Shell::set_zoom(bridge::Window window, double factor) {
    auto* view = impl_->views[static_cast<std::size_t>(window)];
    if (!view) return std::unexpected(std::string("window is not open"));
    webkit_web_view_set_zoom_level(view, factor);
    return {};
}

}  // namespace fennu::desktop::windows
