/*
 * Builds script text for a page by placing fixed words into fixed templates. A kind is looked up
 * in a list before it is put into the event script, and the relay gets the command allow list in
 * place of its placeholder.
 */
#include "bridge/page_events.hpp"

#include <algorithm>
#include <array>

#include "bridge/command_table.hpp"
#include "bridge/relay_source.hpp"

namespace fennu::desktop::bridge {

namespace {

// The array size must match the number of words: a larger one would leave empty entries, and an
// empty kind would then be accepted.
constexpr std::array<std::string_view, 13> kKinds = {
    "collectPending", "libraryChanged", "goSearch",        "goTimeline",    "goSettings",
    "goAddFiles",     "goNewVoiceNote", "goExportLibrary", "toggleSidebar", "openPalette",
    "quickLook",      "searchTips",     "keptNotesSaved",
};

constexpr std::string_view kAllowListPlaceholder = "__FENNU_ALLOWED_COMMANDS__";

}  // namespace

std::optional<std::string> page_event_script(std::string_view kind) {
    if (std::find(kKinds.begin(), kKinds.end(), kind) == kKinds.end()) return std::nullopt;
    return "window.dispatchEvent(new CustomEvent('fennu:command', { detail: { kind: '" +
           std::string(kind) + "' } }))";
}

EventFailure page_event_failure(std::string_view kind) {
    if (kind == "collectPending")
        return {"fennu_desktop_lib::viewer", "main window not told to collect"};
    return {"fennu_desktop_lib::windows", "page event not delivered"};
}

std::string relay_script() {
    std::string script(kRelaySource);
    const auto at = script.find(kAllowListPlaceholder);
    // Only the first placeholder is replaced; a source without one is returned unchanged.
    if (at != std::string::npos)
        script.replace(at, kAllowListPlaceholder.size(), isolation_allow_list());
    return script;
}

}  // namespace fennu::desktop::bridge
