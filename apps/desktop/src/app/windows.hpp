#pragma once
// The windows as the rest of the application sees them, without GTK. Every call is made on the
// main thread.

#include <expected>
#include <string>
#include <string_view>

#include "bridge/command_table.hpp"

namespace fennu::desktop::app {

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
    // The window and its page destroyed when it was made.
    virtual void destroy(bridge::Window) {}
    // Made anew, centred `top` points below the top of the work area of the monitor under the
    // pointer, shown above the others on every workspace without taking the focus.
    virtual std::expected<void, std::string> show_panel_at_top(bridge::Window, int /*top*/) {
        return std::unexpected("no windows");
    }
};

}  // namespace fennu::desktop::app
