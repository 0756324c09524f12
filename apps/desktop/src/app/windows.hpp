#pragma once
// The windows as the rest of the application sees them, without GTK. Every call is made on the
// main thread.

#include <expected>
#include <functional>
#include <string>
#include <string_view>

#include "bridge/command_table.hpp"

namespace fennu::desktop::app {

// A rectangle of the screen in logical points, origin at the top left.
struct ScreenArea {
    double x = 0;
    double y = 0;
    double width = 0;
    double height = 0;
    bool operator==(const ScreenArea&) const = default;
};

class Windows {
  public:
    virtual ~Windows() = default;
    virtual void open(bridge::Window window) = 0;  // made if needed, shown, raised and focused
    virtual void hide(bridge::Window window) = 0;
    virtual bool is_visible(bridge::Window window) const = 0;
    // A `fennu:command` event of a fixed kind to that window's page.
    virtual void emit(bridge::Window window, std::string_view kind) = 0;
    virtual std::expected<void, std::string> set_zoom(bridge::Window window, double factor) = 0;
    // Opens the print dialog for the window's page; false when it could not be opened.
    virtual bool print(bridge::Window) { return false; }
    // Made anew, centred `top` points below the top of the work area of the monitor under the
    // pointer, shown above the others on every workspace without taking the focus.
    virtual std::expected<void, std::string> show_panel_at_top(bridge::Window, int /*top*/) {
        return std::unexpected("no windows");
    }
    // Moves and sizes the window (made if needed) to the area and shows it above the others;
    // `focus` also gives it the keyboard, else the user's window keeps it. False when it could
    // not be shown.
    virtual bool show_at(bridge::Window, const ScreenArea&, bool /*focus*/) { return false; }
    // Made hidden with its page loading, so that its first showing is quick; false when it could
    // not be made.
    virtual bool create(bridge::Window) { return false; }
    // The panel centred on the monitor under the pointer, shown above the others and given the
    // keyboard; false when it is not shown.
    virtual bool focus_panel(bridge::Window) { return false; }
    // Runs `then` once the window's last asked-for showing has happened (a window is shown once
    // its page has drawn); at once when no showing waits.
    virtual void when_shown(bridge::Window, std::function<void()> then) { then(); }
    // Closes the window for good: the next showing makes it anew.
    virtual void destroy(bridge::Window window) { hide(window); }
    // The window's toolkit widget and web view, for the platform layer; null when never made.
    virtual void* native_window(bridge::Window) const { return nullptr; }
    virtual void* native_view(bridge::Window) const { return nullptr; }
    // The work area of the monitor under the pointer, else of the primary one.
    virtual ScreenArea work_area() const { return {0, 0, 1280, 800}; }
};

}  // namespace fennu::desktop::app
