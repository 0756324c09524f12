// fennu-desktop: signals, the display, then the application's run over GTK.

#include <X11/Xlib.h>
#include <glib-unix.h>
#include <gtk/gtk.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>

#include "app/version.hpp"
#include "desktop/desktop_shell.hpp"
#include "desktop/icon_source.hpp"
#include "desktop/native_ui.hpp"
#include "desktop/pickers.hpp"
#include "fennu/platform/file_access.hpp"
#include "fennu/platform/gtk_windows.hpp"
#include "fennu/platform/power.hpp"
#include "fennu/platform/screen_capture.hpp"
#include "fennu/platform/secret_key_store.hpp"
#include "fennu/platform/system_services.hpp"
#include "fennu/platform/voice_recorder.hpp"
#include "start/bookmark_opener.hpp"
#include "start/exit.hpp"
#include "start/run.hpp"
#include "windows/print_pdf.hpp"
#include "windows/shell.hpp"
#include "windows/smoke_image.hpp"

namespace {

using namespace fennu::desktop;

class ShellWindows final : public app::Windows {
  public:
    ShellWindows(const bridge::Dispatcher& dispatcher, const app::WindowsOptions& options)
        : shell_(dispatcher,
                 windows::ShellOptions{options.website_data.value_or(std::filesystem::path()),
                                       options.automation, options.on_close, options.schemes}) {}
    void open(bridge::Window window) override { shell_.open(window); }
    void hide(bridge::Window window) override { shell_.hide(window); }
    bool is_visible(bridge::Window window) const override { return shell_.is_visible(window); }
    void emit(bridge::Window window, std::string_view kind) override { shell_.emit(window, kind); }
    std::expected<void, std::string> set_zoom(bridge::Window window, double factor) override {
        return shell_.set_zoom(window, factor);
    }
    bool print(bridge::Window window) override { return shell_.print(window); }
    void destroy(bridge::Window window) override { shell_.destroy(window); }
    void when_shown(bridge::Window window, std::function<void()> then) override {
        shell_.when_shown(window, std::move(then));
    }
    bool create(bridge::Window window) override { return shell_.create(window); }
    bool focus_panel(bridge::Window window) override { return shell_.focus_panel(window); }
    std::expected<void, std::string> show_panel_at_top(bridge::Window window, int top) override {
        return shell_.show_panel_at_top(window, top);
    }
    bool show_at(bridge::Window window, const app::ScreenArea& area, bool focus) override {
        return shell_.show_at(window, {area.x, area.y, area.width, area.height}, focus);
    }
    void* native_window(bridge::Window window) const override { return shell_.made_window(window); }
    void* native_view(bridge::Window window) const override { return shell_.native_view(window); }
    app::ScreenArea work_area() const override {
        const windows::ScreenRect r = shell_.work_area();
        return {r.x, r.y, r.width, r.height};
    }

    windows::Shell& shell() { return shell_; }

  private:
    windows::Shell shell_;
};

// The platform's preview window beside the main window; its work runs on the main thread.
class GtkPreview final : public viewer::PreviewWindow {
  public:
    GtkPreview(runtime::Runtime& runtime, app::Windows& windows)
        : runtime_(runtime), windows_(windows) {}
    bool show(const viewer::PreviewItem& item, std::function<void()> on_close) override {
        auto shown = runtime_.call_on_main([this, &item, &on_close] {
            auto* main = static_cast<GtkWidget*>(windows_.native_window(bridge::Window::main));
            fennu::platform::PreviewItem shown_item;
            if (const auto* bookmark = std::get_if<fennu::platform::Bookmark>(&item))
                shown_item = fennu::platform::PreviewBookmark{*bookmark};
            else
                shown_item = std::get<std::string>(item);
            return fennu::platform::show_preview(main, shown_item, std::move(on_close));
        });
        return shown.value_or(false);
    }
    void close() override {
        runtime_.on_main([] { fennu::platform::close_preview(); });
    }

  private:
    runtime::Runtime& runtime_;
    app::Windows& windows_;
};

#ifdef FENNU_E2E_HOOKS
// Under automation, FENNU_E2E_LAUNCHER_LOG may name a file that records what the desktop was asked
// to open or show ("open <uri>", "show <uri>" a line) in place of launching anything.
class RecordingLauncher final : public fennu::platform::DesktopLauncher {
  public:
    explicit RecordingLauncher(std::string log) : log_(std::move(log)) {}
    bool open_uri(const std::string& uri) override { return record("open " + uri); }
    bool show_item(const std::string& uri) override { return record("show " + uri); }

  private:
    bool record(const std::string& line) {
        FILE* out = std::fopen(log_.c_str(), "ae");
        if (!out) return false;
        std::fprintf(out, "%s\n", line.c_str());
        return std::fclose(out) == 0;
    }
    std::string log_;
};

#endif

std::shared_ptr<fennu::platform::DesktopLauncher> launcher_for([[maybe_unused]] bool automation) {
#ifdef FENNU_E2E_HOOKS
    const char* log = std::getenv("FENNU_E2E_LAUNCHER_LOG");
    if (automation && log && *log) return std::make_shared<RecordingLauncher>(log);
#endif
    return fennu::platform::desktop_launcher();
}

class GtkDesktop final : public app::Desktop {
  public:
    // Changes in watched folders are reported a quarter second after the first, so that a new
    // file enters the library within about a second.
    explicit GtkDesktop(bool automation)
        : files_(std::make_shared<fennu::platform::LinuxFileAccess>(
              launcher_for(automation), fennu::platform::FolderWatchOptions{250})) {}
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
        library.set_bookmark_opener(std::make_unique<app::FileAccessBookmarkOpener>(files_));
    }
    std::shared_ptr<app::NativeUi> make_native_ui(runtime::Runtime& runtime) override {
        return desktop::make_native_ui(runtime);
    }
    std::function<app::PowerReading()> power_source() override {
        return [] {
            const auto power = fennu::platform::power_state();
            return app::PowerReading{power.on_battery, power.battery_percent, power.low_power_mode};
        };
    }
    std::shared_ptr<fennu::platform::FileAccess> file_access() override { return files_; }
    voice::RecorderWorker make_voice_recorder() override {
        auto channel = fennu::platform::make_voice_recorder();
        return {std::make_shared<fennu::platform::LinuxVoiceRecorder>(std::move(channel.recorder)),
                [receiver = std::move(channel.receiver)]() mutable {
                    fennu::platform::run_voice_recorder(std::move(receiver));
                }};
    }
    std::shared_ptr<import::Pickers> make_pickers(runtime::Runtime& runtime,
                                                  bool automation) override {
        return desktop::make_pickers(runtime, automation);
    }
    void lower_thread_priority() override { fennu::platform::set_utility_qos(); }
    std::unique_ptr<integration::DesktopShell> make_desktop_shell(
        app::Windows& windows, integration::ShellHooks hooks) override {
        return desktop::make_desktop_shell(static_cast<ShellWindows&>(windows).shell(),
                                           std::move(hooks));
    }
    std::unique_ptr<hotkeys::Registrar> make_registrar(
        std::function<void(const hotkeys::ShortcutKey&, bool)> on_key) override {
        return desktop::make_registrar(std::move(on_key));
    }
    std::shared_ptr<fennu::platform::ScreenCapturer> screen_capturer() override {
        return std::make_shared<fennu::platform::X11ScreenCapturer>();
    }
    void play_capture_sound() override { fennu::platform::play_capture_sound(); }
    std::shared_ptr<viewer::PreviewWindow> make_preview(runtime::Runtime& runtime,
                                                        app::Windows& windows) override {
        return std::make_shared<GtkPreview>(runtime, windows);
    }
    app::PdfPrinter make_pdf_printer(runtime::Runtime& runtime) override {
        return windows::make_pdf_printer(runtime);
    }
    std::string smoke_image_check(runtime::Runtime& runtime, app::Windows& windows) override {
        return windows::smoke_image_check(runtime, windows);
    }
    void run_loop() override {
        if (!quit_requested_) gtk_main();
    }
    void quit_loop() override {
        quit_requested_ = true;  // a quit asked for before the loop runs still counts
        // A dialog runs a loop of its own inside the main one: it would hold the quit until
        // the user answers.
        desktop::end_dialogs_for_quit();
        if (gtk_main_level() > 0) gtk_main_quit();
    }
    void watch_signals(app::Lifecycle& lifecycle, [[maybe_unused]] bool automation) override {
        // A termination request quits like the user does, so the exit clean-up runs.
        for (int sig : {SIGINT, SIGTERM, SIGHUP})
            g_unix_signal_add(sig, &quit_on_signal, &lifecycle);
#ifdef FENNU_E2E_HOOKS
        if (automation) g_unix_signal_add(SIGUSR2, &relaunch_on_signal, &lifecycle);
#endif
    }

#ifdef FENNU_E2E_HOOKS
    void watch_voice_signal(std::function<void()> start) override {
        voice_start_ = std::move(start);
        // Not SIGUSR1: the JavaScript engine's collector suspends threads with it, and a handler
        // of ours in its place stalls the window at the next collection.
        g_unix_signal_add(SIGWINCH, &start_voice_note_on_signal, &voice_start_);
    }
#endif

  private:
#ifdef FENNU_E2E_HOOKS
    static gboolean start_voice_note_on_signal(gpointer start) {
        (*static_cast<std::function<void()>*>(start))();
        return G_SOURCE_CONTINUE;
    }
    static gboolean relaunch_on_signal(gpointer lifecycle) {
        static_cast<app::Lifecycle*>(lifecycle)->relaunch();
        return G_SOURCE_CONTINUE;
    }
#endif
    static gboolean quit_on_signal(gpointer lifecycle) {
        static_cast<app::Lifecycle*>(lifecycle)->quit();
        return G_SOURCE_CONTINUE;
    }

    bool quit_requested_ = false;
    std::function<void()> voice_start_;
    std::shared_ptr<fennu::platform::FileAccess> files_;
};

// The display went away (the session ended, or its server died): nothing more can be drawn and
// the toolkit would end the process on the spot, so the exit clean-up runs first.
// Every connection to the server calls this, the global shortcuts' own thread among them: the
// first runs the clean-up and ends the process, the others wait for that end.
int on_display_lost(Display*) {
    static std::atomic<bool> ending{false};
    if (ending.exchange(true))
        for (;;) ::pause();
    app::exit_cleanup().run();
    ::_exit(0);
}

constexpr const char* kApplicationId = "org.fennu.Fennu";

// Drawn from the executable's own copy, so the windows carry the icon wherever Fennu runs from,
// whether or not its prefix is one the icon theme searches.
void set_window_icon() {
    GList* icons = nullptr;
    for (const int size : {16, 24, 32, 48, 64, 128}) {
        GInputStream* stream =
            g_memory_input_stream_new_from_data(kIconSvg.data(), kIconSvg.size(), nullptr);
        GdkPixbuf* icon =
            gdk_pixbuf_new_from_stream_at_scale(stream, size, size, TRUE, nullptr, nullptr);
        g_object_unref(stream);
        if (icon) icons = g_list_append(icons, icon);
    }
    if (icons) gtk_window_set_default_icon_list(icons);
    g_list_free_full(icons, g_object_unref);
}

}  // namespace

int main(int argc, char** argv) {
    // After a relaunch this process keeps the children of the run before it: reap those that
    // ended, the web views' processes among them.
    while (::waitpid(-1, nullptr, WNOHANG) > 0) {
    }
    std::signal(SIGPIPE, SIG_IGN);
    // Wayland sessions run through XWayland: global shortcuts, window lists and capture need X11.
    ::setenv("GDK_BACKEND", "x11", 1);
    // The window class the desktop entry names, so desktops group the windows under it. The
    // toolkit's start sets a class of its own, so ours is set after it.
    g_set_prgname(kApplicationId);
    // A window without a title of its own (the save dialog) is named after the application,
    // which would otherwise be the class above.
    g_set_application_name(std::string(app::kAppName).c_str());
    if (!gtk_init_check(&argc, &argv)) {
        std::fputs("Fennu failed to start: no X display is reachable\n", stderr);
        return 1;
    }
    gdk_set_program_class(kApplicationId);
    set_window_icon();
    XSetIOErrorHandler(on_display_lost);
    bool automation = false;
    for (int i = 1; i < argc; ++i)
        automation = automation || std::string_view(argv[i]) == "--automation";
    // On the session bus as the application, not as its only copy (the library's lock decides
    // that): the desktop finds the actions it exports, the Quit of a dock or the overview.
    GtkApplication* application = gtk_application_new(kApplicationId, G_APPLICATION_NON_UNIQUE);
    if (!g_application_register(G_APPLICATION(application), nullptr, nullptr))
        std::fputs("Fennu: the desktop cannot reach its actions\n", stderr);
    GtkDesktop desktop(automation);
    const int status = app::run(desktop, argc, argv);
    g_object_unref(application);
    return status;
}
