#pragma once
// The six commands answered inside the bridge itself: each decodes one small argument (or none),
// asks a service of another part of the application, and answers null.

#include <expected>
#include <string>
#include <string_view>

#include "bridge/command_table.hpp"
#include "bridge/registry.hpp"

namespace fennu::desktop::bridge {

// What the inline commands reach outside the bridge. Set-up implements it over the application's
// state and windows; tests record the calls.
class InlineServices {
  public:
    virtual ~InlineServices() = default;

    // Sets the zoom factor of that window's web view. Called on the main thread.
    virtual std::expected<void, std::string> set_zoom(Window window, double factor) = 0;

    // Whether a Quick Look preview is recorded as showing; false when that record is poisoned.
    virtual bool quick_look_showing() = 0;

    // Posts to the main thread the closing of the Quick Look panel (when it shows); not awaited.
    virtual void close_quick_look_panel() = 0;

    // Posts to the main thread the hiding of the quick-search panel; not awaited.
    virtual void hide_quick_search() = 0;

    // Sets the cancel flag of that model feature's download entry, making the entry when absent;
    // a text that names no model feature changes nothing.
    virtual void cancel_model_download(std::string_view feature) = 0;

    // Opens the memory's original on the blocking pool; not awaited (a failure becomes a notice).
    virtual void open_original_in_background(std::string id) = 0;

    // Raises the flag that take_search_settings_request reads and clears.
    virtual void request_search_settings() = 0;

    // Shows, raises and focuses the main window and tells its page to collect what is pending.
    virtual void show_main_window() = 0;
};

// The zoom range the page may ask for.
inline constexpr double kMinZoom = 0.8;
inline constexpr double kMaxZoom = 2.0;

// `services` must outlive the registry's bodies.
void register_inline_commands(CommandRegistry& registry, InlineServices& services);

}  // namespace fennu::desktop::bridge
