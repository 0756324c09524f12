#pragma once
// What the native side pushes into a page: the `fennu:command` event, always of a fixed kind, and
// the relay that carries the page's commands. Both scripts are built only from fixed words.

#include <optional>
#include <string>
#include <string_view>

namespace fennu::desktop::bridge {

// The script that dispatches `fennu:command` with this kind; none for a word that is not one of
// the fixed kinds, so nothing outside the list can be run in a page.
std::optional<std::string> page_event_script(std::string_view kind);

// Where an event that did not reach its page is logged, and in which words.
struct EventFailure {
    std::string_view target;
    std::string_view message;
};
inline constexpr EventFailure kMenuCommandFailure{"fennu_desktop_lib::app_menu",
                                                  "menu command not delivered"};
// The line of a kind sent without one of its own: the main window's collect request names itself.
EventFailure page_event_failure(std::string_view kind);

// The relay of the isolated script world, holding the names of the application's commands.
std::string relay_script();

}  // namespace fennu::desktop::bridge
