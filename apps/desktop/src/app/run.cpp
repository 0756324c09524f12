/*
 * Runs the application from start to exit: it builds the runtime and the shared context, sets up
 * the library, connects commands and background services to the windows, runs the desktop's loop
 * and then takes everything down in a fixed order. Most parts get the context by reference and
 * read its members later, so they depend on the order in which it is filled here. A start that
 * finds another copy using the library ends before any window is made.
 */
#include "app/run.hpp"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string_view>

#include "app/commands.hpp"
#include "app/crash_commands.hpp"
#include "app/exit.hpp"
#include "app/folders.hpp"
#include "app/inline_services.hpp"
#include "app/main_window.hpp"
#include "app/reopen.hpp"
#include "app/self_test.hpp"
#include "app/setup.hpp"
#include "capture/capture.hpp"
#include "capture/commands.hpp"
#include "chat/chat.hpp"
#include "chat/commands.hpp"
#include "documents/commands.hpp"
#include "import/commands.hpp"
#include "import/start.hpp"
#include "indexing/indexer.hpp"
#include "models/test_list.hpp"
#include "recovery/commands.hpp"
#include "search/commands.hpp"
#include "toolkit.hpp"
#include "voice/commands.hpp"

namespace fennu::desktop::app {

namespace {

// Compares whole arguments, so "--automation=1" does not count as "--automation"; index 0, the
// program's name, is passed over.
bool has_flag(int argc, char** argv, std::string_view flag) {
    for (int i = 1; i < argc; ++i)
        if (argv[i] == flag) return true;
    return false;
}

// Under automation, FENNU_E2E_MANIFEST may name a model list that replaces the approved one, so
// tests can install the fake speech program's model.
std::optional<std::string> e2e_manifest() {
    const char* path = std::getenv("FENNU_E2E_MANIFEST");
    if (!path || !*path) return std::nullopt;
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// None without a data folder or when "web" cannot be made; the windows are then made without a
// website data folder.
std::optional<std::filesystem::path> website_data(const AppPaths& paths) {
    if (!paths.data_dir) return std::nullopt;
    auto folder = *paths.data_dir / "web";
    if (!make_private_folders(folder)) return std::nullopt;
    return folder;
}

}  // namespace

int run(Desktop& desktop, int argc, char** argv) {
    // Marks the calling thread, so `run` must be called on the thread that is to run the desktop's
    // loop.
    runtime::mark_main_thread();
    // The wake callback is handed over before the runtime it needs is fully built, so it goes
    // through this pointer. A wake that arrives before the pointer is set finds null and runs
    // nothing.
    runtime::Runtime* ready = nullptr;
    runtime::Runtime runtime(runtime::MainThread{[&desktop, &ready] {
        desktop.wake_main([&ready] {
            if (ready) ready->run_main_tasks();
        });
    }});
    ready = &runtime;

    const bool automation = has_flag(argc, argv, "--automation");
    AppContext app;
    SetupOptions options;
    options.paths = resolve_app_paths();
#ifdef FENNU_E2E_HOOKS
    // The variable counts only together with --automation; a refused list is reported and the
    // start goes on.
    if (const char* list = std::getenv("FENNU_E2E_MODELS"); automation && list && *list) {
        if (auto applied = models::apply_test_model_list(list, options.models); !applied)
            std::fprintf(stderr, "test model list refused: %s\n", applied.error().c_str());
    }
#endif
    options.self_test = self_test_requested(std::getenv("FENNU_SMOKE_TEST"));
    options.key_store = [&desktop] { return desktop.make_key_store(); };
    options.platform_hooks = [&desktop](core::Library& library) {
        desktop.set_platform_hooks(library);
    };
    if (has_flag(argc, argv, "--automation"))
        if (auto manifest = e2e_manifest()) options.models.manifest_text = std::move(*manifest);
    if (set_up(app, runtime, std::move(options)) == SetupOutcome::AnotherCopy) {
        if (app.paths.data_dir) ask_running_copy_to_reopen(*app.paths.data_dir);
        // _Exit runs no destructors and no exit handlers, so the runtime and the half-filled
        // context are simply left to the system.
        std::_Exit(0);
    }
    install_crash_capture();
    indexing::start_indexer(
        app, runtime, {desktop.power_source(), [&desktop] { desktop.lower_thread_priority(); }});

    // Must exist before the signals are watched, as the next line dereferences it.
    app.lifecycle = std::make_shared<Lifecycle>(app, runtime, [&desktop] { desktop.quit_loop(); });
    desktop.watch_signals(*app.lifecycle, automation);

    // The registry is still empty when the dispatcher is made from it; the commands are added
    // further down, before the main window opens.
    bridge::CommandRegistry registry;
    bridge::Dispatcher dispatcher(registry, runtime);
    app.capture = std::make_shared<capture::Capture>(*app.state, *app.privacy);
    schemes::SchemeServer schemes(*app.state, runtime, *app.capture,
                                  schemes::helper_thumbnail_maker());
    auto windows = desktop.make_windows(
        dispatcher, WindowsOptions{website_data(app.paths), automation, &schemes});
    AppInlineServices services(app, runtime, *windows);

    // A copy running without the library lock does not listen for later starts.
    if (app.library_lock && app.paths.data_dir)
        listen_for_reopen(*app.paths.data_dir, runtime,
                          [&runtime, &windows = *windows] { reopen(runtime, windows); });
    import::ImportSeams import_seams;
    import_seams.files = desktop.file_access();
    import_seams.pickers = desktop.make_pickers(runtime, automation);
    // Copies the shared pointer, so privacy mode stays alive as long as the import keeps this
    // check.
    import_seams.privacy_paused = [privacy = app.privacy] { return privacy->paused(); };
    capture::CaptureSeams capture_seams;
    capture_seams.capturer = desktop.screen_capturer();
    capture_seams.play_sound = [&desktop] { desktop.play_capture_sound(); };
    // Driven tests read the toast at their own pace: they may keep it up longer.
    if (const char* ms = std::getenv("FENNU_E2E_TOAST_MS"); automation && ms && *ms)
        capture_seams.toast_time = std::chrono::milliseconds(std::strtoll(ms, nullptr, 10));
    capture_seams.open_original = [&services](std::string id) {
        services.open_original_in_background(std::move(id));
    };
    capture::attach_capture(app, runtime, *windows, std::move(capture_seams));
    // Has to come before `start_import`, which is given `import_seams` by move, and the pickers
    // with it.
    capture::register_capture_commands(registry, app, import_seams.pickers);
    // The removal thread pauses after searches by the same stamp the indexer reads, with its
    // rule for a stamp left ahead by a clock set back.
    import_seams.last_search_ms = [&app, clock = import_seams.clock] {
        // One reading of the clock serves both uses: with now at 10000 and 4000 elapsed, the last
        // search was at 6000.
        const int64_t now = clock->now_ms();
        return now - app.last_search.elapsed(now);
    };
    // The inner task refers to the owning pointer and follows it only when it runs on the main
    // thread, not when the library changes.
    import_seams.library_changed = [&runtime, &windows] {
        runtime.on_main([&windows] { windows->emit(bridge::Window::main, "libraryChanged"); });
    };
    // Looks the chat service up at each call and does nothing while there is none, so the import
    // can start before it.
    import_seams.forget_removed_sources = [&app] {
        if (app.chats) app.chats->forget_removed_sources();
    };
    import::start_import(app, runtime, std::move(import_seams));
    app.ui = desktop.make_native_ui(runtime);
    app.relaunch_after_library_change = [&app] { app.lifecycle->relaunch(); };
    library::Seams library_seams;
    library_seams.power = desktop.power_source();
    voice::VoiceSeams voice_seams;
    voice_seams.privacy_paused = [privacy = app.privacy] { return privacy->paused(); };
    voice::start_voice(app, runtime, *windows, desktop.make_voice_recorder(),
                       std::move(voice_seams));
    auto document_seams = documents::application_seams(app, runtime);
    document_seams.files = desktop.file_access();
    register_commands(
        registry, app,
        {services, *windows, std::move(library_seams), search::application_seams(app, runtime),
         chat::application_seams(app, runtime), std::move(document_seams)});
    if (automation)
        desktop.watch_voice_signal([&app, &runtime] {
            runtime.start_worker("voice-note-start",
                                 [&app](std::stop_token) { voice::begin_voice_note(*app.voice); });
        });

    // Opened only now, with the commands registered, because its page may call them as soon as it
    // loads.
    windows->open(bridge::Window::main);
    desktop.run_loop();

    // The order matters: work stops while the windows it may still reach exist, and the windows go
    // before the state, which the schemes serving their pages were built on.
    stop_work(app, runtime);
    windows.reset();
    release_state(app);
    // A successful execv never returns: the same program starts afresh in this process with the
    // same arguments, and the lock's close-on-exec descriptor is closed. The lines after it
    // therefore run only on failure.
    if (app.relaunch.load()) {
        ::execv("/proc/self/exe", argv);
        log::error("fennu_desktop_lib", "could not relaunch", {{"error", std::strerror(errno)}});
        return 1;
    }
    return 0;
}

}  // namespace fennu::desktop::app
