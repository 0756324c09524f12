#pragma once
// The application menu and the tray menu as data: the page's texts checked, the entries the
// toolkit side draws, and what a chosen entry means. Drawing them is the GTK side's.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "bridge/command_args.hpp"
#include "hotkeys/keys.hpp"

namespace fennu::desktop::integration {

inline constexpr std::size_t kAppMenuTextChars = 60;
inline constexpr std::size_t kTrayTextChars = 80;

// The accelerator of an application-menu item (a system item by its role) from
// apps/desktop/menu-keys.json, which the page also reads for the shortcut hints it shows; none
// for an item without keys.
std::optional<std::string> menu_accelerator(std::string_view id);

// Not blank once trimmed, and at most `limit` characters untrimmed.
bool menu_text_ok(std::string_view text, std::size_t limit);
bool app_menu_text_ok(const bridge::AppMenuText& text);
bool tray_text_ok(const bridge::MenuText& text);

struct MenuEntry {
    enum class Kind : uint8_t { Item, Check, System, Separator, Submenu };
    Kind kind = Kind::Item;
    std::string id;  // "app.…" for the application menu's own items; the role for system items
    std::string label;
    std::optional<std::string> accelerator;  // canonical shortcut text
    bool enabled = true;
    bool checked = false;
    std::vector<MenuEntry> children;
    // For an accelerator that names its key by place (a global shortcut): the keysym that key
    // types in the keyboard's layout now, which the menu shows. None: the accelerator's own.
    std::optional<uint32_t> layout_keysym = std::nullopt;
    // For an item that toggles a state of the window (full screen, maximised): its label while
    // the window is in that state. None: the label alone.
    std::optional<std::string> label_when_on = std::nullopt;
};

// The six submenus. `quick_search` is the quick-search shortcut's key (none when switched off),
// and `quick_search_keysym` what that key types in the current layout (where known).
std::vector<MenuEntry> app_menu_model(const bridge::AppMenuText& text,
                                      const std::optional<hotkeys::ShortcutKey>& quick_search,
                                      std::string_view app_name,
                                      std::optional<uint32_t> quick_search_keysym = std::nullopt);

struct TrayModel {
    std::vector<MenuEntry> entries;
    std::string icon;  // "fennu" or "fennu-paused"
    std::string tooltip;
};
TrayModel tray_model(const bridge::MenuText& text, bool paused);

// One line per entry, indented by depth: kind, id, label (and the label in the state it toggles),
// accelerator, flags. For tests and logs.
std::string dump_menu(const std::vector<MenuEntry>& entries);

// What choosing an application-menu entry does.
struct MenuAction {
    enum class Kind : uint8_t { Nothing, PageCommand, About, QuickSearch, MakerPage };
    Kind kind = Kind::Nothing;
    std::string_view page_kind;  // for PageCommand
    bridge::Link link{};         // for MakerPage
};
MenuAction app_menu_action(std::string_view id);

// The maker's two pages; opened only through the desktop's handler for https addresses.
std::string_view maker_page_url(bridge::Link link);

}  // namespace fennu::desktop::integration
