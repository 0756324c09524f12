#pragma once
// Desktop integration as the rest of the application sees it: the shortcuts, the menus' texts,
// privacy mode and hold-to-talk, and the window and system commands. What needs the toolkit is a
// `DesktopShell` that the GTK side gives; tests give a fake.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "app/context.hpp"
#include "bridge/registry.hpp"
#include "fennu/base/poison.hpp"
#include "hotkeys/shortcuts.hpp"
#include "integration/menus.hpp"
#include "integration/privacy_mode.hpp"
#include "runtime/runtime.hpp"

namespace fennu::desktop::integration {

// The toolkit's side. Every call is made on the main thread.
class DesktopShell {
  public:
    virtual ~DesktopShell() = default;
    virtual void install_app_menu(const std::vector<MenuEntry>&) {}
    // Made on the first call, its menu rebuilt on later ones.
    virtual void show_tray(const TrayModel&) {}
    // The check mark, icon and tooltip only.
    virtual void refresh_tray(const TrayModel&) {}
    // The desktop's handler for an https address; false when nothing opened it.
    virtual bool open_uri(std::string_view) { return false; }
    virtual bool open_privacy_settings(bridge::PrivacyPane) { return false; }
    // Whether open_privacy_settings has a settings program to open, known before any is asked.
    virtual bool can_open_privacy_settings() { return false; }
    virtual void start_window_drag(bridge::Window) {}
    virtual void title_bar_double_click(bridge::Window) {}
    // Hidden when visible and focused, else centred on the monitor under the pointer and raised.
    virtual void toggle_quick_search() {}
    virtual void show_about() {}
    virtual void send_page_command(std::string_view) {}
    virtual void quit() {}
};

// What the toolkit side calls back: the menus' choices and the orderly quit.
struct ShellHooks {
    std::function<void(std::string)> on_menu = [](std::string) {};
    std::function<void(std::string)> on_tray = [](std::string) {};
    std::function<void()> quit = [] {};
};

struct IntegrationSeams {
    PrivacyModeSeams privacy;
    HoldSeams hold;
    std::function<void(bridge::CaptureMode)> begin_capture = [](auto) {};
    std::function<void()> show_main_window = [] {};
};

class Integration {
  public:
    // `app`, `runtime`, `registrar` and `shell` outlive this. Seams left empty stay inert.
    Integration(app::AppContext& app, runtime::Runtime& runtime, hotkeys::Registrar& registrar,
                DesktopShell& shell, IntegrationSeams seams);
    ~Integration();
    Integration(const Integration&) = delete;
    Integration& operator=(const Integration&) = delete;

    hotkeys::Shortcuts& shortcuts() { return shortcuts_; }
    // Before the registrar goes: it no longer reports layout changes here. Called again, nothing.
    void stop_following_layout();

    void apply_privacy_mode(bool on);
    void toggle_privacy_mode() { apply_privacy_mode(!app_.privacy->paused()); }
    void toggle_quick_search();
    void voice_note_pressed();
    void voice_note_released();
    // A registered shortcut went down or up (any thread).
    void on_global_shortcut(const hotkeys::ShortcutKey& fired, bool pressed);
    // The application menu's and the tray's choices (main thread).
    void on_menu_event(std::string_view id);
    void on_tray_menu_event(std::string_view id);

    // Main-thread tasks.
    void build_app_menu();
    void build_tray();
    void refresh_tray();

    void register_commands(bridge::CommandRegistry& registry);

  private:
    // Any thread: the menu again, once the page has given its texts.
    void rebuild_app_menu();
    // What the quick-search key types in the layout in force; none without one.
    std::optional<uint32_t> quick_search_typed();

    app::AppContext& app_;
    runtime::Runtime& runtime_;
    DesktopShell& shell_;
    IntegrationSeams seams_;
    hotkeys::Shortcuts shortcuts_;
    base::PoisonableMutex<std::optional<bridge::AppMenuText>> last_app_menu_;
    base::PoisonableMutex<std::optional<bridge::MenuText>> tray_text_;
    // Main thread: what the menu in place names the quick-search key by; none before it is made.
    std::optional<std::optional<uint32_t>> menu_typed_;
    bool following_layout_ = true;
};

}  // namespace fennu::desktop::integration
