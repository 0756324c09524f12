// Drags a file from a small window of its own onto a point of the screen, as a person would with
// the mouse (XTest), and prints how the drag ended: "accepted", or "refused: <reason>".
//   drop_file <file> <x> <y>
#include <X11/extensions/XTest.h>
#include <gdk/gdkx.h>
#include <gtk/gtk.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

// One instance lives on main's stack and is handed to the callbacks as their user data, so it must
// outlast gtk_main. A null outcome means that no drag has ended yet.
struct Drag {
    std::string uri;
    // The middle of the 120 by 60 window that main places at the screen's origin, so the press
    // lands on the source.
    int from_x = 60;
    int from_y = 30;
    int to_x = 0;
    int to_y = 0;
    int step = 0;
    const char* outcome = nullptr;
    std::string reason;
};

constexpr int kSteps = 30;

Display* display() {
    return GDK_DISPLAY_XDISPLAY(gdk_display_get_default());
}

void pointer_to(int x, int y) {
    // The coordinates are the screen's, not the window's; -1 keeps to the screen the pointer is
    // on. Without the flush the event could wait in Xlib's buffer.
    XTestFakeMotionEvent(display(), -1, x, y, CurrentTime);
    XFlush(display());
}

void button(bool down) {
    XTestFakeButtonEvent(display(), 1, down ? True : False, CurrentTime);
    XFlush(display());
}

// Runs when the target asks for the data. GTK copies the URIs into the selection, so the array may
// end with this call.
void on_data_get(GtkWidget*, GdkDragContext*, GtkSelectionData* data, guint, guint, gpointer d) {
    auto* drag = static_cast<Drag*>(d);
    const gchar* uris[] = {drag->uri.c_str(), nullptr};
    gtk_selection_data_set_uris(data, const_cast<gchar**>(uris));
}

// GTK reports a failure before the end of the drag, so the outcome set here is already in place
// when on_end looks at it.
gboolean on_failed(GtkWidget*, GdkDragContext*, GtkDragResult result, gpointer d) {
    auto* drag = static_cast<Drag*>(d);
    drag->outcome = "refused";
    switch (result) {
        case GTK_DRAG_RESULT_NO_TARGET:
            drag->reason = "no target";
            break;
        case GTK_DRAG_RESULT_USER_CANCELLED:
            drag->reason = "cancelled";
            break;
        case GTK_DRAG_RESULT_TIMEOUT_EXPIRED:
            drag->reason = "timed out";
            break;
        default:
            drag->reason = "refused by the target";
            break;
    }
    return TRUE;  // no animation back to the source
}

void on_end(GtkWidget*, GdkDragContext*, gpointer d) {
    auto* drag = static_cast<Drag*>(d);
    // Only a drag that did not fail arrives here without an outcome.
    if (!drag->outcome) drag->outcome = "accepted";
    gtk_main_quit();
}

// Press on the source, move there in steps (past the drag threshold at once), release.
gboolean advance(gpointer d) {
    auto* drag = static_cast<Drag*>(d);
    if (drag->step == 0) {
        pointer_to(drag->from_x, drag->from_y);
    } else if (drag->step == 1) {
        button(true);
    } else if (drag->step <= kSteps + 1) {
        // Steps 2 to 31 give i from 1 to 30. Multiplying before dividing keeps the integer path
        // even and ends it exactly on the target: from 60 to 660, i = 1 gives 80 and i = 30 gives
        // 660.
        const int i = drag->step - 1;
        pointer_to(drag->from_x + (drag->to_x - drag->from_x) * i / kSteps,
                   drag->from_y + (drag->to_y - drag->from_y) * i / kSteps);
    } else {
        button(false);
        return G_SOURCE_REMOVE;
    }
    ++drag->step;
    return G_SOURCE_CONTINUE;
}

}  // namespace

int main(int argc, char** argv) {
    gtk_init(&argc, &argv);
    // Counted after gtk_init, which takes its own options out of argv.
    if (argc != 4) {
        std::fputs("usage: drop_file <file> <x> <y>\n", stderr);
        return 2;
    }
    Drag drag;
    // Null when the name cannot be converted, as with a relative path; a std::string must not be
    // built from null, while g_free accepts it.
    gchar* uri = g_filename_to_uri(argv[1], nullptr, nullptr);
    drag.uri = uri ? uri : "";
    g_free(uri);
    drag.to_x = std::atoi(argv[2]);
    drag.to_y = std::atoi(argv[3]);

    // A popup bypasses the window manager, which could otherwise move or decorate it and shift the
    // source away from the press point.
    GtkWidget* window = gtk_window_new(GTK_WINDOW_POPUP);
    gtk_window_move(GTK_WINDOW(window), 0, 0);
    gtk_window_set_default_size(GTK_WINDOW(window), 120, 60);
    // A label has no window of its own to receive button events, so the event box gives it one.
    GtkWidget* source = gtk_event_box_new();
    gtk_container_add(GTK_CONTAINER(source), gtk_label_new("file"));
    gtk_container_add(GTK_CONTAINER(window), source);
    GtkTargetEntry uris{const_cast<gchar*>("text/uri-list"), 0, 0};
    gtk_drag_source_set(source, GDK_BUTTON1_MASK, &uris, 1, GDK_ACTION_COPY);
    g_signal_connect(source, "drag-data-get", G_CALLBACK(on_data_get), &drag);
    g_signal_connect(source, "drag-failed", G_CALLBACK(on_failed), &drag);
    g_signal_connect(source, "drag-end", G_CALLBACK(on_end), &drag);
    gtk_widget_show_all(window);

    // Leaves the window 300 ms to appear, then ticks every 30 ms: 33 ticks, about a second in all.
    g_timeout_add(
        300,
        +[](gpointer d) -> gboolean {
            g_timeout_add(30, advance, d);
            return G_SOURCE_REMOVE;
        },
        &drag);
    // A drag that never ends is reported as such.
    g_timeout_add_seconds(
        15,
        +[](gpointer) -> gboolean {
            gtk_main_quit();
            return G_SOURCE_REMOVE;
        },
        nullptr);
    gtk_main();
    if (!drag.outcome) {
        std::puts("no drag");
        return 1;
    }
    // A refusal also exits with 0, so callers must read the printed line; 1 stands for no drag and
    // 2 for wrong usage.
    if (drag.reason.empty())
        std::printf("%s\n", drag.outcome);
    else
        std::printf("%s: %s\n", drag.outcome, drag.reason.c_str());
    std::fflush(stdout);
    return 0;
}
