#pragma once
// The whole run of fennu-desktop over the GTK side that main.cpp gives it.

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>

#include "app/print_pdf.hpp"
#include "app/windows.hpp"
#include "bridge/dispatcher.hpp"
#include "fennu/base/key_store.hpp"
#include "fennu/core/library.hpp"
#include "fennu/platform/file_access.hpp"
#include "fennu/platform/screen_capture.hpp"
#include "hotkeys/shortcuts.hpp"
#include "import/services.hpp"
#include "indexing/scheduling.hpp"
#include "integration/integration.hpp"
#include "library/lifecycle.hpp"
#include "runtime/runtime.hpp"
#include "schemes/server.hpp"
#include "viewer/viewer.hpp"
#include "voice/start.hpp"

namespace fennu::desktop::app {

class Lifecycle;

struct WindowsOptions {
    std::optional<std::filesystem::path> website_data;  // 0700, under the data folder
    bool automation = false;
    schemes::SchemeServer* schemes = nullptr;  // answers the pictures and media schemes
    // On the main thread, when the user closed a window through the desktop (its title bar's
    // button, Alt+F4, the window manager's menu).
    std::function<void(bridge::Window)> on_close = {};
};

// Everything that needs GTK, WebKit or the platform layer, kept out of this library.
class Desktop {
  public:
    virtual ~Desktop() = default;
    // Any thread: has the main loop call `work` soon.
    virtual void wake_main(std::function<void()> work) = 0;
    virtual std::unique_ptr<Windows> make_windows(const bridge::Dispatcher& dispatcher,
                                                  const WindowsOptions& options) = 0;
    virtual std::unique_ptr<base::KeyStore> make_key_store() = 0;
    virtual void set_platform_hooks(core::Library& library) = 0;
    // The dialogs and clipboard; none where the desktop has none.
    virtual std::shared_ptr<NativeUi> make_native_ui(runtime::Runtime&) { return nullptr; }
    // The computer's power state; empty where it cannot be read.
    virtual std::function<PowerReading()> power_source() { return {}; }
    // For the indexer: lowering the calling thread's priority.
    virtual void lower_thread_priority() {}
    // The platform's file access: bookmarks, resolved paths and folder events.
    virtual std::shared_ptr<platform::FileAccess> file_access() = 0;
    // The file, folder and confirmation dialogs, shown on the main thread through `runtime`.
    // Under automation they may be scripted (see desktop/pickers).
    virtual std::shared_ptr<import::Pickers> make_pickers(runtime::Runtime& runtime,
                                                          bool automation) = 0;
    // The microphone and its worker's body; none where there is none.
    virtual voice::RecorderWorker make_voice_recorder() { return {}; }
    // The screen capturer and its sound; none where the screen cannot be captured.
    virtual std::shared_ptr<platform::ScreenCapturer> screen_capturer() { return nullptr; }
    virtual void play_capture_sound() {}
    // The preview window over the main window; none where there is none.
    virtual std::shared_ptr<viewer::PreviewWindow> make_preview(runtime::Runtime&, Windows&) {
        return nullptr;
    }
    // Printing HTML to PDF from worker threads; empty where nothing can print.
    virtual PdfPrinter make_pdf_printer(runtime::Runtime&) { return {}; }
    // The self-test's picture check in the main window: its marker line.
    virtual std::string smoke_image_check(runtime::Runtime&, Windows&) {
        return "FENNU_SMOKE_IMAGE_FAILED no main window";
    }
    virtual void run_loop() = 0;
    virtual void quit_loop() = 0;  // main thread
    // Before the loop: termination requests (SIGINT, SIGTERM, SIGHUP) quit through `lifecycle`;
    // with `automation`, SIGUSR2 relaunches, which lets tests drive a relaunch from outside.
    virtual void watch_signals(Lifecycle& lifecycle, bool automation) = 0;
    // The menu bar, the tray, the panels and the desktop's handlers over `windows` (made by
    // make_windows); an inert one where there is no toolkit.
    virtual std::unique_ptr<integration::DesktopShell> make_desktop_shell(Windows&,
                                                                          integration::ShellHooks) {
        return std::make_unique<integration::DesktopShell>();
    }
    // The system's global shortcuts; `on_key` may be called on any thread.
    virtual std::unique_ptr<hotkeys::Registrar> make_registrar(
        std::function<void(const hotkeys::ShortcutKey&, bool pressed)>) {
        return std::make_unique<hotkeys::UnsupportedRegistrar>();
    }
    // Under automation: SIGWINCH starts a voice note as the shortcut does, for tests from outside.
    virtual void watch_voice_signal(std::function<void()>) {}
};

// Set-up, the windows, the loop, the exit. Gives the exit status; ends the process itself when
// another copy holds the library (status 0) and restarts it after a relaunch.
int run(Desktop& desktop, int argc, char** argv);

}  // namespace fennu::desktop::app
