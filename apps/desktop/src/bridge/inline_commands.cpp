/*
 * Fills the registry with bodies that share one InlineServices by reference and turn a decoded
 * call into requests on it. A zoom scale or memory id that fails its check skips the service but
 * is still answered with null. Only the zoom request reports a failure here, and that goes to the
 * log, not to the page.
 */
#include "bridge/inline_commands.hpp"

#include <algorithm>
#include <cmath>
#include <utility>

#include "toolkit.hpp"

namespace fennu::desktop::bridge {

namespace {

constexpr std::string_view kLogTarget = "fennu_desktop_lib::bridge";

}  // namespace

// The registry's add throws for a command that already has a body, so a registry can go through
// this only once.
void register_inline_commands(CommandRegistry& registry, InlineServices& services) {
    // Every effect below is best effort: the page is answered null once the argument decoded.
    registry.add<Command::set_text_zoom>(
        [&services](const Caller& caller, args::SetTextZoom a) -> Reply {
            // clamp would let NaN through, since comparisons with NaN are false, and would turn
            // infinity into the upper bound.
            if (!std::isfinite(a.scale)) return nullptr;
            // A scale of 3.5 becomes 2.0 and 0.5 becomes 0.8.
            const double factor = std::clamp(a.scale, kMinZoom, kMaxZoom);
            if (auto set = services.set_zoom(caller.window, factor); !set)
                log::warn(kLogTarget, "could not set zoom", {{"error", set.error()}});
            return nullptr;
        });

    registry.add<Command::close_quick_look>(
        [&services](const Caller&, args::CloseQuickLook) -> Reply {
            if (services.quick_look_showing()) services.close_quick_look_panel();
            return nullptr;
        });

    registry.add<Command::hide_quick_search>(
        [&services](const Caller&, args::HideQuickSearch) -> Reply {
            services.hide_quick_search();
            return nullptr;
        });

    registry.add<Command::cancel_model_download>(
        [&services](const Caller&, args::CancelModelDownload a) -> Reply {
            services.cancel_model_download(a.feature);
            return nullptr;
        });

    registry.add<Command::open_from_quick_search>(
        [&services](const Caller&, args::OpenFromQuickSearch a) -> Reply {
            // With a malformed id neither request is made, so the panel stays up.
            if (!is_uuid_any_case(a.id)) return nullptr;
            services.hide_quick_search();
            services.open_original_in_background(std::move(a.id));
            return nullptr;
        });

    registry.add<Command::open_search_settings_in_main>(
        [&services](const Caller&, args::OpenSearchSettingsInMain) -> Reply {
            // The flag is raised before the main window is told to collect, or its page could look
            // for the request too early.
            services.request_search_settings();
            services.hide_quick_search();
            services.show_main_window();
            return nullptr;
        });
}

}  // namespace fennu::desktop::bridge
