#pragma once
// The window a dialog belongs to: the one the user is working in when a command asks.

#include <gtk/gtk.h>

namespace fennu::desktop::desktop {

// The active visible window of the application, else its first visible one; null when none is
// shown (the dialog then stands alone).
inline GtkWindow* asking_window() {
    GtkWindow* visible = nullptr;
    GList* windows = gtk_window_list_toplevels();
    for (GList* it = windows; it; it = it->next) {
        GtkWindow* window = GTK_WINDOW(it->data);
        // Print pages draw off screen, and the toast never takes the focus.
        if (!gtk_widget_get_visible(GTK_WIDGET(window)) || GTK_IS_OFFSCREEN_WINDOW(window) ||
            gtk_window_get_window_type(window) != GTK_WINDOW_TOPLEVEL ||
            !gtk_window_get_accept_focus(window))
            continue;
        if (gtk_window_is_active(window)) {
            visible = window;
            break;
        }
        if (!visible) visible = window;
    }
    g_list_free(windows);
    return visible;
}

}  // namespace fennu::desktop::desktop
