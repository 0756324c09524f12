// fennu-desktop: signals, the display, then the application's run over GTK.

#include <glib-unix.h>
#include <gtk/gtk.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <memory>

#include "app/run.hpp"
#include "desktop/native_ui.hpp"
#include "fennu/platform/file_access.hpp"
#include "fennu/platform/power.hpp"
#include "fennu/platform/secret_key_store.hpp"
#include "windows/shell.hpp"

namespace {

using namespace fennu::desktop;

class ShellWindows final : public app::Windows {
  public:
    ShellWindows(const bridge::Dispatcher& dispatcher, const app::WindowsOptions& options)
        : shell_(dispatcher,
                 windows::ShellOptions{options.website_data.value_or(std::filesystem::path()),
                                       options.automation}) {}
    void open(bridge::Window window) override { shell_.open(window); }
    void hide(bridge::Window window) override { shell_.hide(window); }
    bool is_visible(bridge::Window window) const override { return shell_.is_visible(window); }
    void emit(bridge::Window window, std::string_view kind) override { shell_.emit(window, kind); }
    std::expected<void, std::string> set_zoom(bridge::Window window, double factor) override {
        return shell_.set_zoom(window, factor);
    }
    bool print(bridge::Window window) override { return shell_.print(window); }

  private:
    windows::Shell shell_;
};

// Originals reached through their bookmarks, by the platform's file access.
class PlatformBookmarkOpener final : public fennu::base::BookmarkOpener {
  public:
    std::expected<int, fennu::base::IoError> open(std::span<const uint8_t> bookmark) override {
        auto fd = files_.open_file(bookmark);
        if (!fd) {
            const int err = fd.error() == fennu::platform::FileAccessError::Gone ? ENOENT : EACCES;
            return std::unexpected(fennu::base::IoError::from_errno(err));
        }
        return fd->release();
    }

  private:
    fennu::platform::LinuxFileAccess files_;
};

class GtkDesktop final : public app::Desktop {
  public:
    void wake_main(std::function<void()> work) override {
        auto* held = new std::function<void()>(std::move(work));
        g_main_context_invoke_full(
            nullptr, G_PRIORITY_DEFAULT,
            +[](gpointer data) -> gboolean {
                (*static_cast<std::function<void()>*>(data))();
                return G_SOURCE_REMOVE;
            },
            held, +[](gpointer data) { delete static_cast<std::function<void()>*>(data); });
    }
    std::unique_ptr<app::Windows> make_windows(const bridge::Dispatcher& dispatcher,
                                               const app::WindowsOptions& options) override {
        return std::make_unique<ShellWindows>(dispatcher, options);
    }
    std::unique_ptr<fennu::base::KeyStore> make_key_store() override {
        return fennu::platform::make_key_store();
    }
    void set_platform_hooks(fennu::core::Library& library) override {
        library.set_bookmark_opener(std::make_unique<PlatformBookmarkOpener>());
    }
    std::shared_ptr<app::NativeUi> make_native_ui(runtime::Runtime& runtime) override {
        return desktop::make_native_ui(runtime);
    }
    std::function<library::PowerReading()> power_source() override {
        return [] {
            const auto power = fennu::platform::power_state();
            return library::PowerReading{power.on_battery, power.battery_percent,
                                         power.low_power_mode};
        };
    }
    void run_loop() override { gtk_main(); }
    void quit_loop() override { gtk_main_quit(); }
};

}  // namespace

int main(int argc, char** argv) {
    std::signal(SIGPIPE, SIG_IGN);
    // Wayland sessions run through XWayland: global shortcuts, window lists and capture need X11.
    ::setenv("GDK_BACKEND", "x11", 1);
    if (!gtk_init_check(&argc, &argv)) {
        std::fputs("Fennu failed to start: no X display is reachable\n", stderr);
        return 1;
    }
    // A termination request quits like the user does, so the exit clean-up runs.
    for (int sig : {SIGINT, SIGTERM})
        g_unix_signal_add(
            sig,
            +[](gpointer) -> gboolean {
                gtk_main_quit();
                return G_SOURCE_CONTINUE;
            },
            nullptr);
    GtkDesktop desktop;
    return app::run(desktop, argc, argv);
}
