/*
 * Turns the page's texts into the two menus, and a chosen application-menu id back into an action.
 * The builders take whatever texts they are given, so a caller has to run the matching text check
 * first. Small helpers fill in the entries, some with keys from a JSON table built into the
 * program. Ids tie the two ends together: an "app." id placed by app_menu_model does something
 * only if app_menu_action knows it too.
 */
#include "integration/menus.hpp"

#include <array>
#include <cstdio>
#include <utility>

#include <nlohmann/json.hpp>

#include "bridge/menu_keys_source.hpp"
#include "fennu/base/utf8.hpp"

namespace fennu::desktop::integration {

namespace {

using Kind = MenuEntry::Kind;

MenuEntry item(std::string id, const std::string& label,
               std::optional<std::string> accelerator = std::nullopt) {
    // The list is positional: enabled, checked and children close it, while `layout_keysym` and
    // `label_when_on` keep their default of none. A field put among the first seven of MenuEntry
    // would shift the values in each helper that fills it this way.
    return {Kind::Item, std::move(id), label, std::move(accelerator), true, false, {}};
}
// An item whose keys come from the table the page also labels its hints with.
MenuEntry keyed(std::string id, const std::string& label) {
    // Looked up first, since the next line moves `id` away.
    auto accelerator = menu_accelerator(id);
    return item(std::move(id), label, std::move(accelerator));
}
// A system item carries the desktop's usual keys for it, where it has any.
MenuEntry system(std::string role, const std::string& label) {
    auto accelerator = menu_accelerator(role);
    return {Kind::System, std::move(role), label, std::move(accelerator), true, false, {}};
}
// A system item that toggles a state of the window, named for the state it leaves in the other.
MenuEntry toggle(std::string role, const std::string& label, const std::string& label_when_on) {
    // `label` serves while the window is out of the state and `label_when_on` while it is in it,
    // so the entry carries both texts from the start.
    MenuEntry entry = system(std::move(role), label);
    entry.label_when_on = label_when_on;
    return entry;
}
MenuEntry separator() {
    return {Kind::Separator, "", "", std::nullopt, true, false, {}};
}
MenuEntry submenu(const std::string& label, std::vector<MenuEntry> children) {
    return {Kind::Submenu, "", label, std::nullopt, true, false, std::move(children)};
}

}  // namespace

std::optional<std::string> menu_accelerator(std::string_view id) {
    // Parsed once, on the first call, and shared by later ones; text that is not valid JSON would
    // throw here.
    static const nlohmann::json table = nlohmann::json::parse(bridge::kMenuKeysSource);
    const auto found = table.find(std::string(id));
    // An id the table lacks, or one whose value is not a string, counts as having no keys. Without
    // the type test, `get` would throw on such a value.
    if (found == table.end() || !found->is_string()) return std::nullopt;
    return found->get<std::string>();
}

bool menu_text_ok(std::string_view text, std::size_t limit) {
    // Trimming serves the blank test alone. Spaces at the ends still count towards the limit, so
    // 59 letters with a space on each side make 61 and fail a limit of 60, while exactly 60 pass.
    return !base::utf8::trim(text).empty() && base::utf8::count_chars(text) <= limit;
}

bool app_menu_text_ok(const bridge::AppMenuText& t) {
    // The size has to match the list: one pointer too many does not compile, but one too few
    // leaves a null at the end that the loop below would dereference.
    const std::array<const std::string*, 38> all{&t.about,          &t.check_updates,
                                                 &t.settings,       &t.services,
                                                 &t.hide,           &t.hide_others,
                                                 &t.show_all,       &t.quit,
                                                 &t.file,           &t.add_files,
                                                 &t.new_voice_note, &t.quick_look,
                                                 &t.export_library, &t.close_window,
                                                 &t.edit,           &t.undo,
                                                 &t.redo,           &t.cut,
                                                 &t.copy,           &t.paste,
                                                 &t.select_all,     &t.view,
                                                 &t.search,         &t.timeline,
                                                 &t.sidebar,        &t.palette,
                                                 &t.full_screen,    &t.exit_full_screen,
                                                 &t.window,         &t.minimize,
                                                 &t.zoom,           &t.unzoom,
                                                 &t.quick_search,   &t.bring_all_to_front,
                                                 &t.help,           &t.search_tips,
                                                 &t.privacy_policy, &t.support};
    for (const std::string* text : all)
        if (!menu_text_ok(*text, kAppMenuTextChars)) return false;
    return true;
}

// Both tooltips are checked whatever the mode is now, because tray_model picks between them later.
bool tray_text_ok(const bridge::MenuText& t) {
    for (const std::string* text :
         {&t.privacy_mode, &t.quick_search, &t.capture_region, &t.capture_window, &t.voice_note,
          &t.open, &t.quit, &t.tooltip, &t.tooltip_paused})
        if (!menu_text_ok(*text, kTrayTextChars)) return false;
    return true;
}

std::vector<MenuEntry> app_menu_model(const bridge::AppMenuText& t,
                                      const std::optional<hotkeys::ShortcutKey>& quick_search,
                                      std::string_view app_name,
                                      std::optional<uint32_t> quick_search_keysym) {
    // Ctrl stands where the Command key does on the Mac. Linux builds have no update feed, so
    // no Check for Updates either.
    std::vector<MenuEntry> out;
    // The first submenu is labelled with the application's name, the others with the page's texts.
    // System entries carry a bare role, for which app_menu_action returns Nothing, so they have to
    // be handled by role.
    out.push_back(
        submenu(std::string(app_name),
                {item("app.about", t.about), separator(), keyed("app.settings", t.settings),
                 separator(), system("services", t.services), separator(), system("hide", t.hide),
                 system("hideOthers", t.hide_others), system("showAll", t.show_all), separator(),
                 system("quit", t.quit)}));
    out.push_back(submenu(
        t.file, {item("app.add_files", t.add_files), keyed("app.new_voice_note", t.new_voice_note),
                 separator(), keyed("app.quick_look", t.quick_look), separator(),
                 item("app.export_library", t.export_library), separator(),
                 system("closeWindow", t.close_window)}));
    out.push_back(submenu(t.edit, {system("undo", t.undo), system("redo", t.redo), separator(),
                                   system("cut", t.cut), system("copy", t.copy),
                                   system("paste", t.paste), system("selectAll", t.select_all)}));
    out.push_back(submenu(
        t.view, {keyed("app.search", t.search), keyed("app.timeline", t.timeline), separator(),
                 keyed("app.sidebar", t.sidebar), separator(), keyed("app.palette", t.palette),
                 separator(), toggle("fullScreen", t.full_screen, t.exit_full_screen)}));
    // With the shortcut switched off this stays empty, and the entry is shown without keys but can
    // still be chosen.
    std::optional<std::string> quick;
    if (quick_search) quick = quick_search->canonical();
    // Built apart from the list because its keys come from the shortcut passed in, not from the
    // key table that `keyed` reads.
    MenuEntry quick_item = item("app.quick_search", t.quick_search, std::move(quick));
    // The keysym describes the accelerator's key, so one passed without a shortcut is dropped.
    if (quick_search) quick_item.layout_keysym = quick_search_keysym;
    out.push_back(submenu(
        t.window,
        {system("minimize", t.minimize), toggle("zoom", t.zoom, t.unzoom), separator(),
         std::move(quick_item), separator(), system("bringAllToFront", t.bring_all_to_front)}));
    out.push_back(submenu(
        t.help, {item("app.search_tips", t.search_tips), separator(),
                 item("app.privacy_policy", t.privacy_policy), item("app.support", t.support)}));
    return out;
}

// `paused` decides the check mark, the icon and the tooltip together, so the three cannot
// disagree: true gives a checked "privacy" entry, "fennu-paused" and `tooltip_paused`. The ids
// here have no "app." prefix and mean nothing to app_menu_action.
TrayModel tray_model(const bridge::MenuText& t, bool paused) {
    MenuEntry privacy{Kind::Check, "privacy", t.privacy_mode, std::nullopt, true, paused, {}};
    return {{std::move(privacy), separator(), item("quick", t.quick_search),
             item("region", t.capture_region), item("window", t.capture_window),
             item("note", t.voice_note), separator(), item("open", t.open), item("quit", t.quit)},
            paused ? "fennu-paused" : "fennu",
            paused ? t.tooltip_paused : t.tooltip};
}

std::string dump_menu(const std::vector<MenuEntry>& entries) {
    std::string out;
    // A lambda cannot name itself, so it is handed itself as `self` to go down into the children.
    auto walk = [&out](auto& self, const std::vector<MenuEntry>& list, int depth) -> void {
        for (const MenuEntry& e : list) {
            // Two spaces a level: a submenu at the top starts at the margin, its entries after two
            // spaces and theirs after four.
            out.append(std::size_t(depth) * 2, ' ');
            switch (e.kind) {
                case Kind::Separator:
                    out += "---\n";
                    // Goes on to the next entry rather than just leaving the switch, so a
                    // separator's line gets no empty label and no flags.
                    continue;
                case Kind::Submenu:
                    out += "menu";
                    break;
                case Kind::System:
                    out += "system " + e.id;
                    break;
                case Kind::Check:
                    out += std::string(e.checked ? "[x] " : "[ ] ") + e.id;
                    break;
                case Kind::Item:
                    out += "item " + e.id;
                    break;
            }
            out += " \"" + e.label + "\"";
            if (e.label_when_on) out += " / \"" + *e.label_when_on + "\"";
            if (e.accelerator) out += " " + *e.accelerator;
            if (e.layout_keysym) {
                char typed[16];
                std::snprintf(typed, sizeof typed, " types 0x%x", unsigned(*e.layout_keysym));
                out += typed;
            }
            if (!e.enabled) out += " disabled";
            out += "\n";
            // The builders above give children to submenus only; for other entries this walks an
            // empty list and adds nothing.
            self(self, e.children, depth + 1);
        }
    };
    walk(walk, entries, 0);
    return out;
}

MenuAction app_menu_action(std::string_view id) {
    using A = MenuAction::Kind;
    // "app.search", for one, becomes a PageCommand with "goSearch". The views point at string
    // literals, so `page_kind` stays valid after the return.
    static constexpr std::array<std::pair<std::string_view, std::string_view>, 10> kPage{{
        {"app.settings", "goSettings"},
        {"app.add_files", "goAddFiles"},
        {"app.new_voice_note", "goNewVoiceNote"},
        {"app.quick_look", "quickLook"},
        {"app.export_library", "goExportLibrary"},
        {"app.search", "goSearch"},
        {"app.timeline", "goTimeline"},
        {"app.sidebar", "toggleSidebar"},
        {"app.palette", "openPalette"},
        {"app.search_tips", "searchTips"},
    }};
    for (const auto& [item_id, kind] : kPage)
        if (id == item_id) return {A::PageCommand, kind, {}};
    if (id == "app.about") return {A::About, {}, {}};
    if (id == "app.quick_search") return {A::QuickSearch, {}, {}};
    // Only the two MakerPage actions set a link that means something. The others carry a
    // value-initialised one, so `kind` has to be looked at before `link`.
    if (id == "app.privacy_policy") return {A::MakerPage, {}, bridge::Link::privacyPolicy};
    if (id == "app.support") return {A::MakerPage, {}, bridge::Link::support};
    // An empty id, a system role or an id not listed above ends here as Nothing.
    return {};
}

// Every link other than `privacyPolicy` gets the support address.
std::string_view maker_page_url(bridge::Link link) {
    return link == bridge::Link::privacyPolicy ? "https://fennu.org/privacy"
                                               : "https://fennu.org/support";
}

}  // namespace fennu::desktop::integration
