#pragma once
// The whole run of fennu-desktop over the GTK side that main.cpp gives it.

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>

#include "app/windows.hpp"
#include "bridge/dispatcher.hpp"
#include "fennu/base/key_store.hpp"
#include "fennu/core/library.hpp"
#include "library/lifecycle.hpp"
#include "runtime/runtime.hpp"

namespace fennu::desktop::app {

struct WindowsOptions {
    std::optional<std::filesystem::path> website_data;  // 0700, under the data folder
    bool automation = false;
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
    virtual std::function<library::PowerReading()> power_source() { return {}; }
    virtual void run_loop() = 0;
    virtual void quit_loop() = 0;  // main thread
};

// Set-up, the windows, the loop, the exit. Gives the exit status; ends the process itself when
// another copy holds the library (status 0) and restarts it after a relaunch.
int run(Desktop& desktop, int argc, char** argv);

}  // namespace fennu::desktop::app
