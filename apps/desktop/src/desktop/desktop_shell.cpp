#include "desktop/desktop_shell.hpp"

#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "fennu/platform/global_shortcuts.hpp"
#include "toolkit.hpp"

namespace fennu::desktop::desktop {

namespace {

using bridge::Window;
using integration::MenuEntry;

// The desktop's settings program, which opens at the privacy or sound panel.
constexpr const char* kSettingsProgram = "gnome-control-center";

// The canonical shortcut text as a GTK accelerator.
bool accelerator_of(const std::string& text, guint& key, GdkModifierType& mods) {
    auto parsed = hotkeys::parse_shortcut(text);
    if (!parsed) return false;
    key = parsed->keysym;
    int m = 0;
    if (parsed->modifiers & hotkeys::kShift) m |= GDK_SHIFT_MASK;
    if (parsed->modifiers & hotkeys::kControl) m |= GDK_CONTROL_MASK;
    if (parsed->modifiers & hotkeys::kAlt) m |= GDK_MOD1_MASK;
    if (parsed->modifiers & hotkeys::kSuper) m |= GDK_SUPER_MASK;
    mods = static_cast<GdkModifierType>(m);
    return key != 0;
}

// Two 36 x 36 marks drawn as template images (black on transparent), the second struck through.
std::string write_icon(const std::filesystem::path& folder, bool paused) {
    const std::string name = paused ? "fennu-paused" : "fennu";
    std::error_code ec;
    std::filesystem::create_directories(folder, ec);
    const auto path = folder / (name + ".svg");
    std::ofstream out(path, std::ios::trunc);
    out << R"(<svg xmlns="http://www.w3.org/2000/svg" width="36" height="36" viewBox="0 0 36 36">)"
        << R"(<circle cx="18" cy="18" r="11" fill="none" stroke="#000" stroke-width="3"/>)"
        << R"(<circle cx="18" cy="18" r="4" fill="#000"/>)";
    if (paused) out << R"(<line x1="4" y1="4" x2="32" y2="32" stroke="#000" stroke-width="3"/>)";
    out << "</svg>";
    return name;
}

class GtkDesktopShell final : public integration::DesktopShell {
  public:
    GtkDesktopShell(windows::Shell& shell, integration::ShellHooks hooks)
        : shell_(shell), hooks_(std::move(hooks)), cancel_(g_cancellable_new()) {
        // Quit and Close Window keep their keys before the page has sent the menu's texts, and
        // when its page never does: they are the window's own, the menu only shows them.
        GtkWidget* main = shell_.native_window(Window::main);
        accel_ = gtk_accel_group_new();
        gtk_window_add_accel_group(GTK_WINDOW(main), accel_);
        bind_system_key("quit");
        bind_system_key("closeWindow");
        // The other windows quit and close with the same keys, as a desktop's applications do in
        // each of their windows; Escape closes the About window, as it does a dialog.
        window_keys_ = gtk_accel_group_new();
        bind_window_key("quit");
        bind_window_key("closeWindow");
        connect_window_key(GDK_KEY_Escape, GdkModifierType(0), "escape");
        shell_.set_secondary_keys(window_keys_);
        // Full Screen and Maximize are named for what choosing them does now.
        g_signal_connect(main, "window-state-event",
                         G_CALLBACK(+[](GtkWidget*, GdkEventWindowState*, gpointer data) {
                             static_cast<GtkDesktopShell*>(data)->relabel_toggles();
                             return FALSE;
                         }),
                         this);
        // The desktop's own Quit (a dock's, the overview's) calls this action over the bus.
        if (GApplication* app = g_application_get_default()) {
            GSimpleAction* quit = g_simple_action_new("quit", nullptr);
            g_signal_connect(quit, "activate",
                             G_CALLBACK(+[](GSimpleAction*, GVariant*, gpointer data) {
                                 static_cast<GtkDesktopShell*>(data)->hooks_.quit();
                             }),
                             this);
            g_action_map_add_action(G_ACTION_MAP(app), G_ACTION(quit));
            g_object_unref(quit);
            exported_quit_ = true;
        }
        // A tray host that starts after the application (a panel started late, or restarted)
        // still gets the tray: its watcher's name is followed for the whole run.
        host_watch_ =
            g_bus_watch_name(G_BUS_TYPE_SESSION, kTrayWatcher, G_BUS_NAME_WATCHER_FLAGS_NONE,
                             &on_watcher_appeared, &on_watcher_vanished, this, nullptr);
    }

    ~GtkDesktopShell() override {
        g_cancellable_cancel(cancel_);
        g_object_unref(cancel_);
        unfollow_watcher();
        if (host_watch_) g_bus_unwatch_name(host_watch_);
        if (exported_quit_)
            if (GApplication* app = g_application_get_default())
                g_action_map_remove_action(G_ACTION_MAP(app), "quit");
        if (indicator_) g_object_unref(indicator_);
        if (auto* main = static_cast<GtkWidget*>(shell_.made_window(Window::main))) {
            g_signal_handlers_disconnect_by_data(main, this);
            gtk_window_remove_accel_group(GTK_WINDOW(main), accel_);
        }
        g_object_unref(accel_);
        shell_.set_secondary_keys(nullptr);
        g_object_unref(window_keys_);
    }

    void install_app_menu(const std::vector<MenuEntry>& entries) override {
        GtkWidget* box = shell_.main_box();
        if (!box) {
            log::error("fennu_desktop_lib::app_menu", "could not set the menu bar",
                       {{"error", "no main window"}});
            return;
        }
        if (menu_bar_) gtk_widget_destroy(menu_bar_);
        toggles_.clear();
        menu_bar_ = gtk_menu_bar_new();
        for (const MenuEntry& e : entries)
            gtk_menu_shell_append(GTK_MENU_SHELL(menu_bar_), item(e));
        gtk_box_pack_start(GTK_BOX(box), menu_bar_, FALSE, FALSE, 0);
        gtk_widget_show_all(menu_bar_);
        relabel_toggles();
    }

    void show_tray(const integration::TrayModel& model) override {
        tray_model_ = model;
        // Without a tray watcher the application works from its windows alone, until one
        // appears.
        if (!indicator_ && !bus_) {
            if (!told_no_host_) log::info("fennu_desktop_lib::tray", "no tray watcher is running");
            told_no_host_ = true;
            return;
        }
        GtkWidget* menu = gtk_menu_new();
        privacy_item_ = nullptr;
        for (const MenuEntry& e : model.entries) {
            GtkWidget* w = nullptr;
            if (e.kind == MenuEntry::Kind::Separator) {
                w = gtk_separator_menu_item_new();
            } else if (e.kind == MenuEntry::Kind::Check) {
                w = gtk_check_menu_item_new_with_label(e.label.c_str());
                gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(w), e.checked);
                privacy_item_ = w;
                connect(w, e.id, true);
            } else {
                w = gtk_menu_item_new_with_label(e.label.c_str());
                connect(w, e.id, true);
            }
            gtk_menu_shell_append(GTK_MENU_SHELL(menu), w);
        }
        gtk_widget_show_all(menu);
        if (!indicator_) {
            indicator_ = app_indicator_new_with_path(
                "fennu", write_icon(icon_folder(), false).c_str(),
                APP_INDICATOR_CATEGORY_APPLICATION_STATUS, icon_folder().c_str());
            write_icon(icon_folder(), true);
            app_indicator_set_status(indicator_, APP_INDICATOR_STATUS_ACTIVE);
        }
        app_indicator_set_menu(indicator_, GTK_MENU(menu));
        refresh_tray(model);
    }

    void refresh_tray(const integration::TrayModel& model) override {
        if (tray_model_) tray_model_ = model;
        if (privacy_item_) {
            updating_ = true;
            gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(privacy_item_),
                                           model.entries.front().checked);
            updating_ = false;
        }
        if (!indicator_) return;
        app_indicator_set_icon_full(indicator_, model.icon.c_str(), model.tooltip.c_str());
        app_indicator_set_title(indicator_, model.tooltip.c_str());
    }

    bool open_uri(std::string_view uri) override {
        if (!uri.starts_with("https://")) return false;
        return g_app_info_launch_default_for_uri(std::string(uri).c_str(), nullptr, nullptr);
    }

    bool can_open_privacy_settings() override {
        gchar* program = g_find_program_in_path(kSettingsProgram);
        g_free(program);
        return program != nullptr;
    }

    bool open_privacy_settings(bridge::PrivacyPane pane) override {
        gchar* program = g_find_program_in_path(kSettingsProgram);
        if (!program) return false;
        const char* panel = pane == bridge::PrivacyPane::microphone ? "sound" : "privacy";
        const gchar* argv[] = {program, panel, nullptr};
        const gboolean spawned = g_spawn_async(nullptr, const_cast<gchar**>(argv), nullptr,
                                               G_SPAWN_DEFAULT, nullptr, nullptr, nullptr, nullptr);
        g_free(program);
        return spawned;
    }

    void start_window_drag(Window window) override {
        GtkWidget* w = shell_.native_window(window);
        GdkDisplay* display = gdk_display_get_default();
        GdkSeat* seat = display ? gdk_display_get_default_seat(display) : nullptr;
        GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
        if (!pointer || !gtk_widget_get_visible(w)) {
            log::warn("fennu_desktop_lib::commands", "window drag failed",
                      {{"error", "no pointer or window"}});
            return;
        }
        int x = 0;
        int y = 0;
        gdk_device_get_position(pointer, nullptr, &x, &y);
        gtk_window_begin_move_drag(GTK_WINDOW(w), 1, x, y, GDK_CURRENT_TIME);
    }

    // The desktop's own choice for a title-bar double click, where the toolkit knows it.
    void title_bar_double_click(Window window) override {
        GtkWindow* w = GTK_WINDOW(shell_.native_window(window));
        gchar* action = nullptr;
        g_object_get(gtk_settings_get_default(), "gtk-titlebar-double-click", &action, nullptr);
        const std::string choice = action ? action : "";
        g_free(action);
        if (choice == "minimize")
            gtk_window_iconify(w);
        else if (choice == "none")
            return;
        else if (gtk_window_is_maximized(w))
            gtk_window_unmaximize(w);
        else
            gtk_window_maximize(w);
    }

    void toggle_quick_search() override { shell_.toggle_panel(Window::quick); }

    void show_about() override { shell_.open(Window::about); }

    void send_page_command(std::string_view kind) override {
        shell_.emit(Window::main, kind, bridge::kMenuCommandFailure);
    }

    void quit() override { hooks_.quit(); }

  private:
    struct Target {
        GtkDesktopShell* self;
        std::string id;
        bool tray;
    };

    // The StatusNotifier watcher on the session bus, through which a tray host shows items.
    static constexpr const char* kTrayWatcher = "org.kde.StatusNotifierWatcher";
    static constexpr const char* kTrayWatcherPath = "/StatusNotifierWatcher";

    // A menu item named for the window's state: `off` while the window is not in it.
    struct Toggle {
        GtkWidget* item;
        std::string role;
        std::string off;
        std::string on;
    };

    void relabel_toggles() {
        auto* main = static_cast<GtkWidget*>(shell_.made_window(Window::main));
        GdkWindow* g = main ? gtk_widget_get_window(main) : nullptr;
        const GdkWindowState state = g ? gdk_window_get_state(g) : GdkWindowState(0);
        for (const Toggle& t : toggles_) {
            const bool on = t.role == "fullScreen" ? (state & GDK_WINDOW_STATE_FULLSCREEN) != 0
                                                   : (state & GDK_WINDOW_STATE_MAXIMIZED) != 0;
            gtk_menu_item_set_label(GTK_MENU_ITEM(t.item), (on ? t.on : t.off).c_str());
        }
    }

    // The key that menu-keys.json gives a system item.
    static bool system_key(const char* role, guint& key, GdkModifierType& mods) {
        const auto accelerator = integration::menu_accelerator(role);
        return accelerator && accelerator_of(*accelerator, key, mods);
    }

    // A system item's key, bound on the main window.
    void bind_system_key(const char* role) {
        guint key = 0;
        GdkModifierType mods{};
        if (!system_key(role, key, mods)) return;
        auto* target = new Target{this, role, false};
        GClosure* closure = g_cclosure_new(
            G_CALLBACK(+[](GtkAccelGroup*, GObject*, guint, GdkModifierType, gpointer data) {
                auto* t = static_cast<Target*>(data);
                t->self->system_action(t->id);
                return TRUE;
            }),
            target, +[](gpointer data, GClosure*) { delete static_cast<Target*>(data); });
        gtk_accel_group_connect(accel_, key, mods, GTK_ACCEL_VISIBLE, closure);
    }

    // A system item's key, bound on the windows other than the main one.
    void bind_window_key(const char* role) {
        guint key = 0;
        GdkModifierType mods{};
        if (system_key(role, key, mods)) connect_window_key(key, mods, role);
    }

    void connect_window_key(guint key, GdkModifierType mods, const char* role) {
        auto* target = new Target{this, role, false};
        GClosure* closure = g_cclosure_new(
            G_CALLBACK(+[](GtkAccelGroup*, GObject* window, guint, GdkModifierType,
                           gpointer data) -> gboolean {
                auto* t = static_cast<Target*>(data);
                return t->self->window_action(t->id, GTK_WINDOW(window));
            }),
            target, +[](gpointer data, GClosure*) { delete static_cast<Target*>(data); });
        gtk_accel_group_connect(window_keys_, key, mods, GtkAccelFlags(0), closure);
    }

    // Whether the key did something in `window`; a key left alone goes on to the window's own
    // bindings.
    bool window_action(const std::string& role, GtkWindow* window) {
        if (role == "quit") {
            hooks_.quit();
            return true;
        }
        if (role == "closeWindow" ||
            (role == "escape" && window == shell_.made_window(Window::about))) {
            // As the window manager's close does, so each window ends as it does then.
            gtk_window_close(window);
            return true;
        }
        return false;
    }

    static void on_watcher_appeared(GDBusConnection* bus, const gchar*, const gchar* owner,
                                    gpointer data) {
        auto* self = static_cast<GtkDesktopShell*>(data);
        self->follow_watcher(bus, owner);
        self->read_host_registered();
        // The indicator follows the watcher on its own once it is made.
        if (self->indicator_ || !self->tray_model_) return;
        log::info("fennu_desktop_lib::tray", "a tray watcher appeared");
        self->show_tray(*self->tray_model_);
    }

    static void on_watcher_vanished(GDBusConnection*, const gchar*, gpointer data) {
        auto* self = static_cast<GtkDesktopShell*>(data);
        self->unfollow_watcher();
        self->set_host_registered(false);
    }

    // A watcher runs without a host as often as with one (a standalone watcher, a panel whose
    // tray was removed): only a registered host shows the item that brings a hidden window
    // back. Hosts that come and go are signalled; a watcher that does not signal a host's
    // leaving still drops it when its name goes, so the answer is read again then.
    void follow_watcher(GDBusConnection* bus, const gchar* owner) {
        unfollow_watcher();
        bus_ = G_DBUS_CONNECTION(g_object_ref(bus));
        watcher_owner_ = owner ? owner : "";
        auto changed =
            +[](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant*,
                gpointer data) { static_cast<GtkDesktopShell*>(data)->read_host_registered(); };
        for (const char* signal :
             {"StatusNotifierHostRegistered", "StatusNotifierHostUnregistered"})
            subscriptions_.push_back(g_dbus_connection_signal_subscribe(
                bus, owner, kTrayWatcher, signal, kTrayWatcherPath, nullptr,
                G_DBUS_SIGNAL_FLAGS_NONE, changed, this, nullptr));
        subscriptions_.push_back(g_dbus_connection_signal_subscribe(
            bus, owner, "org.freedesktop.DBus.Properties", "PropertiesChanged", kTrayWatcherPath,
            kTrayWatcher, G_DBUS_SIGNAL_FLAGS_NONE, changed, this, nullptr));
        subscriptions_.push_back(g_dbus_connection_signal_subscribe(
            bus, "org.freedesktop.DBus", "org.freedesktop.DBus", "NameOwnerChanged",
            "/org/freedesktop/DBus", nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
            +[](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
                GVariant* parameters, gpointer data) {
                auto* self = static_cast<GtkDesktopShell*>(data);
                const gchar* new_owner = nullptr;
                g_variant_get(parameters, "(&s&s&s)", nullptr, nullptr, &new_owner);
                // Only a name going can take a host with it.
                if (self->host_registered_ && new_owner && *new_owner == '\0')
                    self->read_host_registered();
            },
            this, nullptr));
    }

    void unfollow_watcher() {
        for (guint id : subscriptions_) g_dbus_connection_signal_unsubscribe(bus_, id);
        subscriptions_.clear();
        if (bus_) g_object_unref(bus_);
        bus_ = nullptr;
    }

    void read_host_registered() {
        if (!bus_) return;
        g_dbus_connection_call(
            bus_, watcher_owner_.c_str(), kTrayWatcherPath, "org.freedesktop.DBus.Properties",
            "Get", g_variant_new("(ss)", kTrayWatcher, "IsStatusNotifierHostRegistered"),
            G_VARIANT_TYPE("(v)"), G_DBUS_CALL_FLAGS_NONE, -1, cancel_,
            +[](GObject* source, GAsyncResult* result, gpointer data) {
                GError* error = nullptr;
                GVariant* reply =
                    g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
                if (!reply) {
                    const bool cancelled = g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED);
                    g_error_free(error);
                    // Gone with the shell: nothing to tell. A watcher that cannot say has no
                    // host that it would show the item to.
                    if (!cancelled) static_cast<GtkDesktopShell*>(data)->set_host_registered(false);
                    return;
                }
                GVariant* value = nullptr;
                g_variant_get(reply, "(v)", &value);
                const bool host = g_variant_is_of_type(value, G_VARIANT_TYPE_BOOLEAN) &&
                                  g_variant_get_boolean(value);
                g_variant_unref(value);
                g_variant_unref(reply);
                static_cast<GtkDesktopShell*>(data)->set_host_registered(host);
            },
            this);
    }

    void set_host_registered(bool host) {
        if (host != host_registered_)
            log::info("fennu_desktop_lib::tray",
                      host ? "a tray host is registered" : "no tray host is registered");
        host_registered_ = host;
        // The tray item brings a hidden main window back; without it a closed window stays in
        // the window list, and one hidden before comes back there.
        shell_.set_close_hides_main(host);
    }

    static std::filesystem::path icon_folder() {
        const char* run = g_get_user_runtime_dir();
        return std::filesystem::path(run ? run : g_get_tmp_dir()) / "fennu" / "icons";
    }

    void connect(GtkWidget* w, const std::string& id, bool tray) {
        auto* target = new Target{this, id, tray};
        g_signal_connect_data(
            w, "activate", G_CALLBACK(+[](GtkMenuItem*, gpointer data) {
                auto* t = static_cast<Target*>(data);
                if (t->self->updating_) return;
                (t->tray ? t->self->hooks_.on_tray : t->self->hooks_.on_menu)(t->id);
            }),
            target, +[](gpointer data, GClosure*) { delete static_cast<Target*>(data); },
            GConnectFlags(0));
    }

    void system_action(const std::string& role) {
        GtkWindow* main = GTK_WINDOW(shell_.native_window(Window::main));
        if (role == "quit")
            hooks_.quit();
        else if (role == "minimize")
            gtk_window_iconify(main);
        else if (role == "closeWindow")
            gtk_window_close(main);
        else if (role == "zoom")
            gtk_window_is_maximized(main) ? gtk_window_unmaximize(main) : gtk_window_maximize(main);
        else if (role == "fullScreen") {
            GdkWindow* g = gtk_widget_get_window(GTK_WIDGET(main));
            const bool full = g && (gdk_window_get_state(g) & GDK_WINDOW_STATE_FULLSCREEN);
            full ? gtk_window_unfullscreen(main) : gtk_window_fullscreen(main);
        } else if (role == "undo")
            shell_.edit(Window::main, "Undo");
        else if (role == "redo")
            shell_.edit(Window::main, "Redo");
        else if (role == "cut")
            shell_.edit(Window::main, "Cut");
        else if (role == "copy")
            shell_.edit(Window::main, "Copy");
        else if (role == "paste")
            shell_.edit(Window::main, "Paste");
        else if (role == "selectAll")
            shell_.edit(Window::main, "SelectAll");
    }

    static bool on_linux(const MenuEntry& e) {
        if (e.kind != MenuEntry::Kind::System) return true;
        return e.id != "services" && e.id != "hide" && e.id != "hideOthers" && e.id != "showAll" &&
               e.id != "bringAllToFront";
    }

    GtkWidget* item(const MenuEntry& e) {
        switch (e.kind) {
            case MenuEntry::Kind::Separator:
                return gtk_separator_menu_item_new();
            case MenuEntry::Kind::Submenu: {
                GtkWidget* top = gtk_menu_item_new_with_label(e.label.c_str());
                GtkWidget* menu = gtk_menu_new();
                gtk_menu_set_accel_group(GTK_MENU(menu), accel_);
                // Linux has no Services menu and no hiding of applications; with one window,
                // showing all or bringing all to the front would only raise it.
                bool after_separator = true;
                GtkWidget* last = nullptr;
                for (const MenuEntry& child : e.children) {
                    if (!on_linux(child)) continue;
                    const bool separator = child.kind == MenuEntry::Kind::Separator;
                    if (separator && after_separator) continue;
                    after_separator = separator;
                    last = item(child);
                    gtk_menu_shell_append(GTK_MENU_SHELL(menu), last);
                }
                // Nor does a menu end in a separator.
                if (last && after_separator) gtk_widget_destroy(last);
                gtk_menu_item_set_submenu(GTK_MENU_ITEM(top), menu);
                return top;
            }
            default:
                break;
        }
        GtkWidget* w = gtk_menu_item_new_with_label(e.label.c_str());
        gtk_widget_set_sensitive(w, e.enabled);
        guint key = 0;
        GdkModifierType mods{};
        if (e.accelerator && accelerator_of(*e.accelerator, key, mods)) {
            if (e.layout_keysym) key = gdk_keyval_to_lower(*e.layout_keysym);
            // A system item's key is bound on the window already; the item only shows it.
            if (e.kind == MenuEntry::Kind::System)
                gtk_accel_label_set_accel(GTK_ACCEL_LABEL(gtk_bin_get_child(GTK_BIN(w))), key,
                                          mods);
            else
                gtk_widget_add_accelerator(w, "activate", accel_, key, mods, GTK_ACCEL_VISIBLE);
        }
        if (e.label_when_on) toggles_.push_back({w, e.id, e.label, *e.label_when_on});
        if (e.kind == MenuEntry::Kind::System) {
            auto* target = new Target{this, e.id, false};
            g_signal_connect_data(
                w, "activate", G_CALLBACK(+[](GtkMenuItem*, gpointer data) {
                    auto* t = static_cast<Target*>(data);
                    t->self->system_action(t->id);
                }),
                target, +[](gpointer data, GClosure*) { delete static_cast<Target*>(data); },
                GConnectFlags(0));
        } else {
            connect(w, e.id, false);
        }
        return w;
    }

    windows::Shell& shell_;
    integration::ShellHooks hooks_;
    GtkWidget* menu_bar_ = nullptr;
    GtkAccelGroup* accel_ = nullptr;
    GtkAccelGroup* window_keys_ = nullptr;  // every window's but the main one's
    AppIndicator* indicator_ = nullptr;
    GtkWidget* privacy_item_ = nullptr;
    bool updating_ = false;  // a check mark set from here is no choice of the user's
    bool told_no_host_ = false;
    bool host_registered_ = false;
    bool exported_quit_ = false;
    guint host_watch_ = 0;
    GCancellable* cancel_ = nullptr;
    // The watcher followed now: the bus, its owner and the signals heard from it.
    GDBusConnection* bus_ = nullptr;
    std::string watcher_owner_;
    std::vector<guint> subscriptions_;
    std::vector<Toggle> toggles_;
    // The page's last tray, for a host that appears later.
    std::optional<integration::TrayModel> tray_model_;
};

class X11Registrar final : public hotkeys::Registrar {
  public:
    explicit X11Registrar(std::unique_ptr<platform::X11Hotkeys> keys) : keys_(std::move(keys)) {}
    std::expected<void, std::string> register_key(const hotkeys::ShortcutKey& key) override {
        if (auto done = keys_->register_key(hotkey(key)); !done)
            return std::unexpected(done.error().message());
        return {};
    }
    void unregister_key(const hotkeys::ShortcutKey& key) override {
        keys_->unregister_key(hotkey(key));
    }
    bool is_registered(const hotkeys::ShortcutKey& key) const override {
        return keys_->is_registered(hotkey(key));
    }
    std::optional<uint32_t> keysym_of(std::string_view code) const override {
        return keys_->keysym_of(hotkeys::xkb_name_of(code));
    }
    void on_layout_change(std::function<void()> changed) override {
        keys_->on_layout_change(std::move(changed));
    }

  private:
    static platform::Hotkey hotkey(const hotkeys::ShortcutKey& key) {
        // The modifier bits are the same in both layers.
        return {key.modifiers, std::string(hotkeys::xkb_name_of(key.code))};
    }
    std::unique_ptr<platform::X11Hotkeys> keys_;
};

}  // namespace

std::unique_ptr<integration::DesktopShell> make_desktop_shell(windows::Shell& shell,
                                                              integration::ShellHooks hooks) {
    return std::make_unique<GtkDesktopShell>(shell, std::move(hooks));
}

std::unique_ptr<hotkeys::Registrar> make_registrar(
    std::function<void(const hotkeys::ShortcutKey&, bool pressed)> on_key) {
    auto keys = platform::X11Hotkeys::open(
        [on_key = std::move(on_key)](const platform::Hotkey& key, bool pressed) {
            if (auto fired = hotkeys::key_for_xkb_name(key.modifiers, key.key))
                on_key(*fired, pressed);
        });
    if (!keys) {
        log::warn("fennu_desktop_lib::hotkeys", "global shortcuts are unsupported",
                  {{"error", keys.error().message()}});
        return std::make_unique<hotkeys::UnsupportedRegistrar>();
    }
    return std::make_unique<X11Registrar>(std::move(*keys));
}

}  // namespace fennu::desktop::desktop
