/*
 * Joins the desktop's menus, tray and global shortcuts to the application's privacy mode, voice
 * notes, captures and quick search. A page first sends the menu and tray texts through commands;
 * they are checked, kept behind locks and turned into menus on the main thread. Choices come back
 * as ids or fired keys and are led to the same few methods, whichever way they were made. Until a
 * text has arrived, building or refreshing its menu does nothing. The layout callback refers to
 * this object and is withdrawn before the object goes.
 */
#include "integration/integration.hpp"

#include "app/version.hpp"
#include "toolkit.hpp"
#include "voice/commands.hpp"

namespace fennu::desktop::integration {

namespace {
constexpr std::string_view kMenuTarget = "fennu_desktop_lib::app_menu";
}

// The callbacks set up here capture `this`, so the object must stay at one address for as long as
// they can run.
Integration::Integration(app::AppContext& app, runtime::Runtime& runtime,
                         hotkeys::Registrar& registrar, DesktopShell& shell, IntegrationSeams seams)
    : app_(app),
      runtime_(runtime),
      shell_(shell),
      seams_(std::move(seams)),
      shortcuts_(*app.state, registrar, [this] { rebuild_app_menu(); }) {
    // Replaces whatever `refresh_tray` the given seams carried. A privacy change may be applied on
    // a worker, so the tray itself is touched on the main thread.
    seams_.privacy.refresh_tray = [this] { runtime_.on_main([this] { refresh_tray(); }); };
    // The menu names the quick-search key as the layout in force types it: when that changes,
    // the menu is made again (and only then, so an open menu is not shut for nothing).
    registrar.on_layout_change([this] {
        // The comparison runs on the main thread too, against the key noted when the menu was last
        // built. Example: a menu built for keysym 0x6b is rebuilt once that key types 0x74, and
        // left alone while it still types 0x6b.
        runtime_.on_main([this] {
            if (menu_typed_ && *menu_typed_ != quick_search_typed()) build_app_menu();
        });
    });
}

Integration::~Integration() {
    stop_following_layout();
}

// A second call does nothing, so this may be called ahead of the destructor, which then leaves the
// registrar alone.
void Integration::stop_following_layout() {
    if (!following_layout_) return;
    following_layout_ = false;
    shortcuts_.registrar().on_layout_change(nullptr);
}

void Integration::rebuild_app_menu() {
    bool remembered = false;
    // The lock ends with this statement. `build_app_menu` takes it again, so it must not be held
    // when the build is handed over.
    if (auto last = last_app_menu_.lock()) remembered = (*last)->has_value();
    if (remembered) runtime_.on_main([this] { build_app_menu(); });
}

void Integration::apply_privacy_mode(bool on) {
    // The qualified name is needed: inside the class the plain name would find this method and
    // hide the free function. The voice note methods below do the same.
    integration::apply_privacy_mode(*app_.state, *app_.privacy, on, seams_.privacy);
}

void Integration::toggle_quick_search() {
    runtime_.on_main([this] { shell_.toggle_quick_search(); });
}

void Integration::voice_note_pressed() {
    // Without a voice service the key does nothing. `seams_.hold` is given to both the press and
    // the release, which lets the two be matched.
    if (app_.voice) integration::voice_note_pressed(*app_.voice, seams_.hold);
}

void Integration::voice_note_released() {
    if (app_.voice) integration::voice_note_released(*app_.voice, seams_.hold);
}

// Presses and releases both arrive here, because a voice note has a handler for each. The handlers
// are made anew per event and only lend their targets to the dispatcher.
void Integration::on_global_shortcut(const hotkeys::ShortcutKey& fired, bool pressed) {
    hotkeys::ShortcutHandlers handlers;
    handlers.toggle_quick_search = [this] { toggle_quick_search(); };
    handlers.begin_capture = seams_.begin_capture;
    handlers.voice_note_pressed = [this] { voice_note_pressed(); };
    handlers.voice_note_released = [this] { voice_note_released(); };
    handlers.toggle_privacy_mode = [this] { toggle_privacy_mode(); };
    hotkeys::on_global_shortcut(shortcuts_, fired, pressed, handlers);
}

void Integration::on_menu_event(std::string_view id) {
    const MenuAction action = app_menu_action(id);
    switch (action.kind) {
        case MenuAction::Kind::Nothing:
            return;
        case MenuAction::Kind::PageCommand:
            // The window is brought up before the command is sent, so its effect is seen even if
            // the window was hidden.
            seams_.show_main_window();
            shell_.send_page_command(action.page_kind);
            return;
        case MenuAction::Kind::About:
            shell_.show_about();
            return;
        case MenuAction::Kind::QuickSearch:
            toggle_quick_search();
            return;
        case MenuAction::Kind::MakerPage:
            // Only a failed opening is logged, by the link's name and not its address.
            if (!shell_.open_uri(maker_page_url(action.link)))
                log::warn(kMenuTarget, "web page not opened",
                          {{"link", action.link == bridge::Link::privacyPolicy ? "PrivacyPolicy"
                                                                               : "Support"}});
            return;
    }
}

// The ids are plain strings that must match those in the tray model; one without a branch here is
// ignored.
void Integration::on_tray_menu_event(std::string_view id) {
    // The setting is written under the library lock, which a forget may hold for a while: on the
    // library's worker, as the page's switch, not on the main thread.
    if (id == "privacy")
        runtime_.on_library_worker([this] { toggle_privacy_mode(); });
    else if (id == "quick")
        toggle_quick_search();
    else if (id == "region")
        seams_.begin_capture(bridge::CaptureMode::region);
    else if (id == "window")
        seams_.begin_capture(bridge::CaptureMode::window);
    else if (id == "note") {
        // A menu click has no release of its own, so both halves are sent at once, as for a short
        // tap on the key.
        voice_note_pressed();
        voice_note_released();
    } else if (id == "open")
        seams_.show_main_window();
    else if (id == "quit")
        shell_.quit();
}

void Integration::build_app_menu() {
    std::optional<bridge::AppMenuText> text;
    // The text is copied out and the lock dropped at the end of the statement, so the shell is not
    // called while it is held.
    if (auto last = last_app_menu_.lock()) text = **last;
    if (!text) return;
    const auto quick = shortcuts_.shortcut_for_action(hotkeys::ShortcutAction::quickSearch);
    // The shortcut names the key by its place: the menu shows what that key types here.
    const std::optional<uint32_t> typed = quick_search_typed();
    // Noted with each build, since the layout callback compares against it to decide whether the
    // menu is out of date.
    menu_typed_ = typed;
    shell_.install_app_menu(app_menu_model(*text, quick, app::kAppName, typed));
}

// None when quick search has no shortcut, or when the registrar has no keysym for the key's place.
std::optional<uint32_t> Integration::quick_search_typed() {
    const auto quick = shortcuts_.shortcut_for_action(hotkeys::ShortcutAction::quickSearch);
    if (!quick) return std::nullopt;
    return shortcuts_.registrar().keysym_of(quick->code);
}

// Differs from `refresh_tray` only in the shell call: this one shows the tray when its text
// arrives, the other updates it after a privacy change. Both read the paused state at the moment
// they run.
void Integration::build_tray() {
    std::optional<bridge::MenuText> text;
    if (auto stored = tray_text_.lock()) text = **stored;
    if (!text) return;
    shell_.show_tray(tray_model(*text, app_.privacy->paused()));
}

void Integration::refresh_tray() {
    std::optional<bridge::MenuText> text;
    if (auto stored = tray_text_.lock()) text = **stored;
    if (!text) return;
    shell_.refresh_tray(tray_model(*text, app_.privacy->paused()));
}

// The handlers that capture `this` use the object on every call, so the registry must not call
// them after it is gone.
void Integration::register_commands(bridge::CommandRegistry& registry) {
    using bridge::Caller;
    using bridge::Command;
    using bridge::Reply;
    namespace args = bridge::args;

    registry.add<Command::privacy_mode>(
        [this](const Caller&, args::PrivacyMode) -> Reply { return app_.privacy->paused(); });
    registry.add<Command::set_privacy_mode>([this](const Caller&, args::SetPrivacyMode a) -> Reply {
        apply_privacy_mode(a.on);
        // Answers with the state read back and not with the request, so the page shows what is in
        // force even if the change was not made.
        return app_.privacy->paused();
    });
    registry.add<Command::set_shortcut>([this](const Caller&, args::SetShortcut a) -> Reply {
        return shortcuts_.set_shortcut(a.action, a.shortcut);
    });
    registry.add<Command::shortcuts>(
        [this](const Caller&, args::Shortcuts) -> Reply { return shortcuts_.shortcuts(); });
    registry.add<Command::set_app_menu>([this](const Caller&, args::SetAppMenu a) -> Reply {
        // A text that does not pass is refused before it is stored, which leaves the previous text
        // and menu as they were.
        if (!app_menu_text_ok(a.text)) return false;
        // Stored before the build is queued, since the build takes no text along and reads what is
        // stored when it runs. After two quick calls, both builds can show the later text.
        if (auto last = last_app_menu_.lock()) **last = std::move(a.text);
        runtime_.on_main([this] { build_app_menu(); });
        return true;
    });
    registry.add<Command::set_menu_text>([this](const Caller&, args::SetMenuText a) -> Reply {
        // The same order as for the application menu: check, store, then build on the main thread.
        if (!tray_text_ok(a.text)) return false;
        if (auto stored = tray_text_.lock()) **stored = std::move(a.text);
        runtime_.on_main([this] { build_tray(); });
        return true;
    });
    // Linux builds have no update feed: the answers of a build without one.
    registry.add<Command::update_settings>([](const Caller&, args::UpdateSettings) -> Reply {
        nlohmann::ordered_json out;
        out["available"] = false;
        out["automatic"] = false;
        out["version"] = std::string(app::app_version());
        return out;
    });
    registry.add<Command::set_automatic_updates>(
        [](const Caller&, args::SetAutomaticUpdates) -> Reply { return false; });
    registry.add<Command::check_for_updates>(
        [](const Caller&, args::CheckForUpdates) -> Reply { return nullptr; });
    registry.add<Command::build_channel>(
        [](const Caller&, args::BuildChannel) -> Reply { return "direct"; });
    // Linux asks no permission for the screen or the microphone. Whether a settings panel can be
    // opened at all is told with them: the page offers "Open Settings" only then.
    registry.add<Command::permissions>([this](const Caller&, args::Permissions) -> Reply {
        nlohmann::ordered_json out;
        out["screenRecording"] = "allowed";
        out["microphone"] = "allowed";
        out["openSettings"] = shell_.can_open_privacy_settings();
        return out;
    });
    // The page names one of the known links and the address is made here; the reply tells whether
    // it could be opened.
    registry.add<Command::open_link>([this](const Caller&, args::OpenLink a) -> Reply {
        return shell_.open_uri(maker_page_url(a.link));
    });
    registry.add<Command::open_privacy_settings>(
        [this](const Caller&, args::OpenPrivacySettings a) -> Reply {
            return shell_.open_privacy_settings(a.pane);
        });
    // The window comes from the caller and not from the arguments, so a page can only drag the
    // window it is in. The double click below works the same way.
    registry.add<Command::start_window_drag>(
        [this](const Caller& caller, args::StartWindowDrag) -> Reply {
            shell_.start_window_drag(caller.window);
            return nullptr;
        });
    registry.add<Command::title_bar_double_click>(
        [this](const Caller& caller, args::TitleBarDoubleClick) -> Reply {
            shell_.title_bar_double_click(caller.window);
            return nullptr;
        });
}

}  // namespace fennu::desktop::integration
