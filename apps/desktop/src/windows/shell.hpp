#pragma once
// The six windows that show the page, each a top-level window with one web view of its own, all
// sharing one web context (so local storage and its events reach every window). No GTK type
// appears here: the application's set-up includes this header without the toolkit.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "bridge/command_table.hpp"
#include "bridge/dispatcher.hpp"
#include "bridge/page_events.hpp"

typedef struct _GtkWidget GtkWidget;
typedef struct _GtkAccelGroup GtkAccelGroup;

namespace fennu::desktop::schemes {
class SchemeServer;
}

namespace fennu::desktop::windows {

struct ShellOptions {
    std::filesystem::path website_data;  // 0700 folder under the data folder
    bool automation = false;             // allow WebKitWebDriver to drive the views
    // Called on the main thread when the user closes a window; the window is hidden (the main
    // window only minimised, unless closing may hide it), not destroyed, so its page keeps its
    // state for the next open.
    std::function<void(bridge::Window)> on_close = {};
    // Answers the pictures and media schemes; none registers them.
    schemes::SchemeServer* schemes = nullptr;
};

// A rectangle of the screen in logical points.
struct ScreenRect {
    double x = 0;
    double y = 0;
    double width = 0;
    double height = 0;
};

// Lives on the main thread, after gtk_init; owns the six windows (made on first open).
class Shell {
  public:
    Shell(const bridge::Dispatcher& dispatcher, ShellOptions options);
    ~Shell();
    Shell(const Shell&) = delete;
    Shell& operator=(const Shell&) = delete;

    // Create if needed, show and present. A window other than the main one is shown once its
    // page has drawn (as are those of `show_panel_at_top` and `show_at`), never as an empty box.
    void open(bridge::Window window);
    // Also drops a showing that waits for the page.
    void hide(bridge::Window window);
    // Runs `then` once the window's asked-for showing has happened; at once when none waits.
    void when_shown(bridge::Window window, std::function<void()> then);
    // Whether closing the main window hides it. Where nothing else (a tray item) brings a hidden
    // window back, closing only minimises it, so it stays in the task bar and the window list.
    // Off until a tray host is known to run; turned off, a main window that closing hid comes
    // back minimised.
    void set_close_hides_main(bool hides);
    bool is_visible(bridge::Window window) const;
    // A `fennu:command` event of a fixed kind to one window's page; another word is refused.
    // A failed delivery is logged as a warning with `failure` (the kind's own when none) and the
    // web view's error.
    void emit(bridge::Window window, std::string_view kind,
              std::optional<bridge::EventFailure> failure = std::nullopt);
    void close_all();
    // The zoom factor of that window's web view; an error when the window was never made.
    std::expected<void, std::string> set_zoom(bridge::Window window, double factor);
    // Opens the print dialog for the window's page, once the current call has returned; false
    // when the window was never made.
    bool print(bridge::Window window);

    // Made anew, centred `top` points below the top of the work area of the monitor under the
    // pointer, shown on every workspace without taking the focus.
    std::expected<void, std::string> show_panel_at_top(bridge::Window window, int top);

    // Makes the window and loads its page without showing it (the quick-search panel at start);
    // false when it could not be made.
    bool create(bridge::Window window);

    // Moves and sizes the window (made if needed) to `area` and shows it above the others. With
    // `focus` it takes the keyboard; without, it neither takes focus on showing nor later.
    bool show_at(bridge::Window window, const ScreenRect& area, bool focus);
    // Closes the window for good; the next open makes it anew.
    void destroy(bridge::Window window);
    // The work area of the monitor under the pointer, else of the primary monitor.
    ScreenRect work_area() const;

    // The toolkit window (made if needed), for the desktop integration's menus and drags.
    GtkWidget* native_window(bridge::Window window);
    // The main window's box above its view, where a menu bar goes.
    GtkWidget* main_box();
    // Keys that every window but the main one answers once its page has left them alone: given
    // to the windows made and to each one made later. Null takes them away.
    void set_secondary_keys(GtkAccelGroup* keys);
    // Runs an editing command ("Copy", "Paste", "Undo" …) in the window's page.
    void edit(bridge::Window window, const char* command);
    // Hidden when shown and focused; else centred on the monitor under the pointer, shown and
    // focused.
    void toggle_panel(bridge::Window window);
    // Centred on the monitor under the pointer, shown and focused; whether it shows.
    bool focus_panel(bridge::Window window);
    // The window's GtkWidget and its WebKitWebView, untyped so that this header needs no GTK;
    // null when the window was never made.
    void* made_window(bridge::Window window) const;
    void* native_view(bridge::Window window) const;

    // Messages the native handler took from the pages' relays, for the end-to-end tests.
    std::uint64_t messages_received() const;

    struct Impl;

  private:
    std::unique_ptr<Impl> impl_;
};

}  // namespace fennu::desktop::windows
