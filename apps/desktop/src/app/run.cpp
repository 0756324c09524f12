#include "app/run.hpp"

#include <unistd.h>

#include <cstdlib>
#include <string_view>

#include "app/commands.hpp"
#include "app/exit.hpp"
#include "app/folders.hpp"
#include "app/inline_services.hpp"
#include "app/setup.hpp"
#include "recovery/commands.hpp"
#include "toolkit.hpp"

namespace fennu::desktop::app {

namespace {

bool has_flag(int argc, char** argv, std::string_view flag) {
    for (int i = 1; i < argc; ++i)
        if (argv[i] == flag) return true;
    return false;
}

std::optional<std::filesystem::path> website_data(const AppPaths& paths) {
    if (!paths.data_dir) return std::nullopt;
    auto folder = *paths.data_dir / "web";
    if (!make_private_folders(folder)) return std::nullopt;
    return folder;
}

}  // namespace

int run(Desktop& desktop, int argc, char** argv) {
    runtime::mark_main_thread();
    runtime::Runtime* ready = nullptr;
    runtime::Runtime runtime(runtime::MainThread{[&desktop, &ready] {
        desktop.wake_main([&ready] {
            if (ready) ready->run_main_tasks();
        });
    }});
    ready = &runtime;

    AppContext app;
    SetupOptions options;
    options.paths = resolve_app_paths();
    options.key_store = [&desktop] { return desktop.make_key_store(); };
    options.platform_hooks = [&desktop](core::Library& library) {
        desktop.set_platform_hooks(library);
    };
    if (set_up(app, runtime, std::move(options)) == SetupOutcome::AnotherCopy) std::_Exit(0);

    bridge::CommandRegistry registry;
    bridge::Dispatcher dispatcher(registry, runtime);
    auto windows = desktop.make_windows(
        dispatcher, WindowsOptions{website_data(app.paths), has_flag(argc, argv, "--automation")});
    AppInlineServices services(app, runtime, *windows);
    bridge::register_inline_commands(registry, services);
    register_app_commands(registry, app);
    register_model_commands(registry, app);
    app.ui = desktop.make_native_ui(runtime);
    app.relaunch_after_library_change = [&app, &runtime, &desktop] {
        spawn_relaunch(app, runtime, [&desktop] { desktop.quit_loop(); });
    };
    recovery::register_recovery_commands(registry, app, *windows);
    library::Seams library_seams;
    library_seams.power = desktop.power_source();
    library::register_library_commands(registry, app, std::move(library_seams));

    windows->open(bridge::Window::main);
    desktop.run_loop();

    stop_work(app, runtime);
    windows.reset();
    release_state(app);
    if (app.relaunch.load()) {
        ::execv("/proc/self/exe", argv);
        log::error("fennu_desktop_lib", "could not relaunch", {{"error", std::strerror(errno)}});
        return 1;
    }
    return 0;
}

}  // namespace fennu::desktop::app
