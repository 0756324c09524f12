/*
 * Builds the application around the desktop it is given, runs the main loop and takes everything
 * down again. Set-up comes first and may end the process when another copy takes over; then the
 * services, windows and desktop integration are made and joined by callbacks, and the commands are
 * registered before the main window opens. Most callbacks hold references to locals of one long
 * function, so the end of that function follows a strict order: stop the work, detach the
 * callbacks, drop the windows, release the state, then relaunch or return. If state cannot be
 * released, the process exits without unwinding.
 */
#include "start/run.hpp"

#include <unistd.h>

#include <atomic>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string_view>

#include "app/folders.hpp"
#include "app/main_window.hpp"
#include "capture/capture.hpp"
#include "capture/commands.hpp"
#include "chat/chat.hpp"
#include "chat/commands.hpp"
#include "documents/commands.hpp"
#include "export/library_export.hpp"
#include "fennu/base/os_error_text.hpp"
#include "fennu/base/random.hpp"
#include "fennu/base/work_folders.hpp"
#include "fennu/extract/helper.hpp"
#include "fennu/extract/jobs.hpp"
#include "fennu/extract/speech_model.hpp"
#include "fennu/models/model_files.hpp"
#include "import/commands.hpp"
#include "import/start.hpp"
#include "import/watcher.hpp"
#include "indexing/indexer.hpp"
#include "library/disk_room.hpp"
#include "models/test_list.hpp"
#include "recovery/commands.hpp"
#include "search/commands.hpp"
#include "start/commands.hpp"
#include "start/crash_commands.hpp"
#include "start/exit.hpp"
#include "start/inline_services.hpp"
#include "start/reopen.hpp"
#include "start/self_test.hpp"
#include "start/self_test_print.hpp"
#include "start/setup.hpp"
#include "start/temporary_copies.hpp"
#include "toolkit.hpp"
#include "viewer/viewer.hpp"
#include "voice/commands.hpp"

namespace fennu::desktop::app {

namespace {

bool has_flag(int argc, char** argv, std::string_view flag) {
    // Starts at 1 to skip the program's own name. The match is exact, so "--automation=1" does not
    // count.
    for (int i = 1; i < argc; ++i)
        if (argv[i] == flag) return true;
    return false;
}

#ifdef FENNU_E2E_HOOKS
// Under automation, FENNU_E2E_MANIFEST may name a model list that replaces the approved one, so
// tests can install the fake speech program's model.
std::optional<std::string> e2e_manifest() {
    const char* path = std::getenv("FENNU_E2E_MANIFEST");
    // Unset, empty and unreadable all give none, which leaves the model list as it was.
    if (!path || !*path) return std::nullopt;
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    return std::string(std::istreambuf_iterator<char>(in), {});
}
#endif

// The self-test's marker lines, on standard error as they come.
void say(std::string_view line) {
    // The view need not end in a zero, so its length is passed as the precision.
    std::fprintf(stderr, "%.*s\n", static_cast<int>(line.size()), line.data());
    std::fflush(stderr);
}

// Gives the "web" folder under the data folder, creating it if needed, or none when there is no
// data folder or it cannot be made private.
std::optional<std::filesystem::path> website_data(const AppPaths& paths) {
    if (!paths.data_dir) return std::nullopt;
    auto folder = *paths.data_dir / "web";
    if (!make_private_folders(folder)) return std::nullopt;
    return folder;
}

}  // namespace

int run(Desktop& desktop, int argc, char** argv) {
    runtime::mark_main_thread();
    // The runtime needs its wake callback before it exists itself, so the callback goes through
    // this pointer. A wake that runs while it is still null does nothing.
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
    // The test list counts just with --automation, even in a build that has the hooks. A refused
    // list is reported and the run goes on.
    if (const char* list = std::getenv("FENNU_E2E_MODELS"); automation && list && *list) {
        if (auto applied = models::apply_test_model_list(list, options.models); !applied)
            std::fprintf(stderr, "test model list refused: %s\n", applied.error().c_str());
    }
#endif
    const bool self_test = self_test_requested(std::getenv("FENNU_SMOKE_TEST"));
    options.key_store = [&desktop] { return desktop.make_key_store(); };
    options.platform_hooks = [&desktop](core::Library& library) {
        desktop.set_platform_hooks(library);
    };
#ifdef FENNU_E2E_HOOKS
    // Comes after the test model list, so a manifest named here has the last word on the manifest
    // text.
    if (automation)
        if (auto manifest = e2e_manifest()) options.models.manifest_text = std::move(*manifest);
#endif
    // Without a data folder there is no socket path to try, so the hand-over stays unset.
    if (options.paths.data_dir)
        options.lock.hand_over = [folder = *options.paths.data_dir] {
            return ask_running_copy_to_reopen(folder);
        };
    // The options are moved away here, so everything in them must be set above. When another copy
    // has taken over, the process leaves at once, without running destructors.
    if (set_up(app, runtime, std::move(options)) == SetupOutcome::AnotherCopy) std::_Exit(0);
    install_crash_capture();
    indexing::start_indexer(
        app, runtime, {desktop.power_source(), [&desktop] { desktop.lower_thread_priority(); }});

    // Made after set-up and before the signals are watched, since the watcher is given a reference
    // to it. Later callbacks reach it through `app` when they quit or relaunch.
    app.lifecycle = std::make_shared<Lifecycle>(app, runtime, [&desktop] { desktop.quit_loop(); });
    desktop.watch_signals(*app.lifecycle, automation);

    bridge::CommandRegistry registry;
    // The registry is still empty here. Commands are added further down, and all of that happens
    // before the main window opens.
    bridge::Dispatcher dispatcher(registry, runtime);
    // Must precede the scheme server, which is given a reference to it.
    app.capture = std::make_shared<capture::Capture>(*app.state, *app.privacy);
    schemes::SchemeServer schemes(*app.state, runtime, *app.capture,
                                  schemes::helper_thumbnail_maker());
    // Without streams the rest of the scheme server is still used; the failure is just logged.
    if (auto streams = schemes::MediaStreams::start(*app.state, runtime, base::system_random()))
        schemes.attach_streams(std::move(*streams));
    else
        log::warn("fennu_desktop_lib::media_stream", "recordings cannot stream",
                  {{"error", streams.error()}});
    // A recorder window closed other than by its page cancels the note it shows: nothing else
    // would show that the microphone still listens.
    auto on_close = [&app](bridge::Window window) {
        if (window == bridge::Window::recorder && app.voice)
            voice::recorder_window_closed(*app.voice);
    };
    auto windows = desktop.make_windows(
        dispatcher, WindowsOptions{website_data(app.paths), automation, &schemes, on_close});
    AppInlineServices services(app, runtime, *windows);
    // This handler refers to the windows, so it is cleared after the loop, before they can be
    // destroyed.
    app.state->on_library_poisoned([&app, &runtime, &windows = *windows] {
        show_notice(*app.state, runtime, windows, notice::kLibraryFailed);
    });

    // Listening removes any socket file already at the path, so it is done just by the copy that
    // holds the library lock.
    if (app.library_lock && app.paths.data_dir)
        app.reopen =
            listen_for_reopen(*app.paths.data_dir, runtime,
                              [&runtime, &windows = *windows] { reopen(runtime, windows); });
    import::ImportSeams import_seams;
    import_seams.files = desktop.file_access();
    // One set of dialogs is shared by import, capture and export.
    auto pickers = desktop.make_pickers(runtime, automation);
    import_seams.pickers = pickers;
    import_seams.privacy_paused = [privacy = app.privacy] { return privacy->paused(); };
    capture::CaptureSeams capture_seams;
    capture_seams.capturer = desktop.screen_capturer();
    capture_seams.play_sound = [&desktop] { desktop.play_capture_sound(); };
#ifdef FENNU_E2E_HOOKS
    // Driven tests read the toast at their own pace: they may keep it up longer.
    if (const char* ms = std::getenv("FENNU_E2E_TOAST_MS"); automation && ms && *ms)
        capture_seams.toast_time = std::chrono::milliseconds(std::strtoll(ms, nullptr, 10));
#endif
    capture_seams.open_original = [&services](std::string id) {
        services.open_original_in_background(std::move(id));
    };
    capture::attach_capture(app, runtime, *windows, std::move(capture_seams));
    capture::register_capture_commands(registry, app, import_seams.pickers);
    // The removal thread pauses after searches by the same stamp the indexer reads, with its
    // rule for a stamp left ahead by a clock set back.
    import_seams.last_search_ms = [&app, clock = import_seams.clock] {
        const int64_t now = clock->now_ms();
        return now - app.last_search.elapsed(now);
    };
    // The event is posted to the main thread, so the caller may be on a worker.
    import_seams.library_changed = [&runtime, &windows] {
        runtime.on_main([&windows] { windows->emit(bridge::Window::main, "libraryChanged"); });
    };
    // The chats are looked up at each call rather than captured, so the callback does nothing
    // while there are none. The two relinking callbacks below follow the same rule.
    import_seams.forget_removed_sources = [&app] {
        if (app.chats) app.chats->forget_removed_sources();
    };
    import_seams.note_relink = [&app](const std::string& old_id, const std::string& new_id) {
        if (app.chats) app.chats->note_relink(old_id, new_id);
    };
    import_seams.relink_sources = [&app](const std::string& old_id, const std::string& new_id) {
        if (app.chats) app.chats->relink_sources(old_id, new_id);
    };
    // Every path that lets opened copies go asks their one owner.
    auto open_copies = std::make_shared<viewer::OpenCopies>(viewer::OpenCopyLimits{},
                                                            [] { remove_open_copies(); });
    import_seams.remove_open_copies = [open_copies] { open_copies->remove_all(); };
    import_seams.lower_priority = [&desktop] { desktop.lower_thread_priority(); };
    import::start_import(app, runtime, std::move(import_seams));
    // The worker copies the watcher pointer as it builds these callbacks, and they use it without
    // a null test. The watcher must therefore be in place before this worker starts, which is why
    // it comes after the import.
    runtime.start_worker("disk-room", [&app, &runtime, &windows](std::stop_token stop) {
        library::watch_disk_room(
            *app.state,
            {.sleep = [stop](std::chrono::milliseconds d) { return runtime::sleep_for(stop, d); },
             .changed =
                 [&runtime, &windows] {
                     runtime.on_main(
                         [&windows] { windows->emit(bridge::Window::main, "libraryChanged"); });
                 },
             .room_back = [watcher = app.watcher] { watcher->rescan(); },
             .looked = [&state = *app.state,
                        watcher =
                            app.watcher] { import::rescan_when_room_grew(state, *watcher); }});
    });
    app.ui = desktop.make_native_ui(runtime);
    // The lifecycle is read through `app` when the callback runs.
    app.relaunch_after_library_change = [&app] { app.lifecycle->relaunch(); };
    library::Seams library_seams;
    library_seams.power = desktop.power_source();
    library_seams.remove_open_copies = [open_copies] { open_copies->remove_all(); };
    // Shared by the self-test and the documents' PDF export. It may be empty, so both test it
    // before use.
    auto printer = desktop.make_pdf_printer(runtime);
    // The self-test's last part, once the page has asked for the status: then the run ends.
    library_seams.smoke_self_test = [&app, &runtime, &desktop, &windows, printer] {
        // Printing is meant for worker threads, so the check gets one of its own. Both marker
        // lines are written before the quit is asked for, or the run could end without them.
        runtime.start_worker("smoke-print",
                             [&app, &runtime, &desktop, &windows, printer](std::stop_token) {
                                 auto folder = base::private_temp_base();
                                 // A missing temporary folder gives the same marker as a missing
                                 // printer.
                                 if (!printer || !folder)
                                     say("FENNU_SMOKE_PDF_FAILED no printer");
                                 else
                                     say(pdf_print_check(printer, *folder));
                                 say(desktop.smoke_image_check(runtime, *windows));
                                 app.lifecycle->quit();
                             });
    };

    viewer::ViewerSeams viewer_seams;
    viewer_seams.files = desktop.file_access();
    viewer_seams.ui = app.ui;
    viewer_seams.document_extractor = [] { return extract::document_extractor(); };
    viewer_seams.heic_decoding_available = [] {
        return extract::extract_helper_path().has_value();
    };
    // Asked afresh at each call, so a model installed during the run can be seen. Without
    // downloads, a default set-up pointing at the models folder is enough for the check.
    viewer_seams.speech_ready = [&app] {
        fennu::models::ModelSetup setup;
        if (app.downloads)
            setup = app.downloads->setup;
        else
            setup.models_dir = app.state->models_folder();
        return fennu::models::models_ready(setup, fennu::models::ModelFeature::speech);
    };
    viewer_seams.speech_program_found = [] { return extract::whisper_cli_path().has_value(); };
    viewer_seams.temp_base = [] { return base::private_temp_base(); };
    viewer_seams.cache_base = [] { return base::private_cache_base(); };
    viewer_seams.preview = desktop.make_preview(runtime, *windows);
    viewer_seams.open_copies = open_copies;
    app.viewer = std::make_shared<viewer::Viewer>(*app.state, std::move(viewer_seams));

    exports::ExportSeams export_seams;
    export_seams.pickers = pickers;
    export_seams.files = desktop.file_access();
    // Export work runs on the runtime's workers, so it receives their stop token.
    export_seams.start_thread = [&runtime](std::string name,
                                           std::move_only_function<void(std::stop_token)> body) {
        runtime.start_worker(std::move(name), std::move(body));
    };
    voice::VoiceSeams voice_seams;
    // The privacy object is captured by itself, not through `app`.
    voice_seams.privacy_paused = [privacy = app.privacy] { return privacy->paused(); };
    voice::start_voice(app, runtime, *windows, desktop.make_voice_recorder(),
                       std::move(voice_seams));
    create_quick_search_window(*windows, self_test, say);
    // Desktop integration: the shortcuts' events may come before it is made, and are dropped.
    std::atomic<integration::Integration*> integration_target{nullptr};
    auto registrar = desktop.make_registrar(
        [&integration_target](const hotkeys::ShortcutKey& key, bool pressed) {
            // The pointer is loaded once, so the test and the call see the same value even if it
            // is cleared in between. The menu and tray hooks below do the same.
            if (auto* target = integration_target.load()) target->on_global_shortcut(key, pressed);
        });
    integration::ShellHooks hooks;
    hooks.on_menu = [&integration_target](std::string id) {
        if (auto* target = integration_target.load()) target->on_menu_event(id);
    };
    hooks.on_tray = [&integration_target](std::string id) {
        if (auto* target = integration_target.load()) target->on_tray_menu_event(id);
    };
    hooks.quit = [&app] { app.lifecycle->quit(); };
    // The shell and the registrar must exist before the integration, which takes references to
    // both. That is why their callbacks go through the atomic pointer rather than the integration
    // itself.
    auto desktop_shell = desktop.make_desktop_shell(*windows, std::move(hooks));
    integration::IntegrationSeams integration_seams;
    integration_seams.privacy.discard_frame = [&app] { app.capture->discard_frame(); };
    integration_seams.privacy.hide_capture_picker = [&app] { app.capture->hide_capture_picker(); };
    integration_seams.privacy.hide_toast = [&app] { app.capture->hide_toast(); };
    // Voice and its dictation may each be absent, so both are tested; with either missing there is
    // no recording to discard.
    integration_seams.privacy.discard_recording = [&app] {
        if (app.voice && app.voice->dictation) app.voice->dictation->discard_recording();
    };
    integration_seams.privacy.hide_recorder = [&app] {
        if (app.voice) app.voice->seams.hide_recorder();
    };
    integration_seams.privacy.rescan_watcher = [&app] {
        if (app.watcher) app.watcher->rescan();
    };
    integration_seams.hold.privacy_paused = [privacy = app.privacy] { return privacy->paused(); };
    // The windows' work area is read inside the main-thread task, together with showing the toast.
    integration_seams.hold.show_paused_toast = [&app, &runtime, &windows] {
        runtime.on_main([&app, &windows] {
            app.capture->show_toast(windows->work_area(), capture::PausedToast{});
        });
    };
    // Starting a note is given to a worker, so the caller does not wait for it.
    integration_seams.hold.start_note = [&app, &runtime] {
        runtime.start_worker("voice-note-start", [&app](std::stop_token) {
            voice::begin_voice_note(*app.voice, *app.state);
        });
    };
    integration_seams.begin_capture = [&app](bridge::CaptureMode mode) {
        app.capture->begin_capture(mode);
    };
    integration_seams.show_main_window = [&services] { services.show_main_window(); };
    integration::Integration desktop_integration(app, runtime, *registrar, *desktop_shell,
                                                 std::move(integration_seams));
    desktop_integration.shortcuts().register_all();
    // Published after the shortcuts are registered, so an event that arrives during registration
    // is dropped.
    integration_target.store(&desktop_integration);
    // The self-test's first part, run before the window opens. Without downloads, the check is
    // given a default model set-up.
    if (self_test)
        run_start_up_self_test(
            say, extract::extract_helper_path(), capture_sound_files(std::getenv("XDG_DATA_DIRS")),
            download_check(app.downloads ? app.downloads->setup : fennu::models::ModelSetup()));
    // Read at each call, so a changed shortcut is reported as it now stands; none when the action
    // has no key.
    library_seams.quick_search_shortcut = [&desktop_integration]() -> std::optional<std::string> {
        auto key = desktop_integration.shortcuts().shortcut_for_action(
            hotkeys::ShortcutAction::quickSearch);
        if (!key) return std::nullopt;
        return key->canonical();
    };
    auto document_seams = documents::application_seams(app, runtime);
    document_seams.files = desktop.file_access();
    // Without a printer the callback keeps what the application seams gave it. The HTML is copied
    // into a string of its own for the print call.
    if (printer)
        document_seams.print_to_pdf = [printer](std::string_view html,
                                                const documents::PaperLayout& layout,
                                                const std::filesystem::path& target) {
            return printer(
                std::string(html),
                {layout.width, layout.height, layout.margin_top_bottom, layout.margin_left_right},
                target);
        };
    // The commands receive references to the services, windows and integration, so those must
    // outlive any command still running.
    register_commands(
        registry, app,
        {services, *windows, std::move(library_seams), search::application_seams(app, runtime),
         chat::application_seams(app, runtime), &desktop_integration, std::move(export_seams),
         std::move(document_seams), schemes.streams()});
#ifdef FENNU_E2E_HOOKS
    if (automation)
        desktop.watch_voice_signal([&app, &runtime] {
            runtime.start_worker("voice-note-start", [&app](std::stop_token) {
                voice::begin_voice_note(*app.voice, *app.state);
            });
        });
#endif

    // Opened last, so the page's first requests find their commands registered.
    windows->open(bridge::Window::main);
    // Blocks until the loop is told to quit; everything below is the exit.
    desktop.run_loop();

    // Work is stopped before anything it uses is taken apart. The report says how much is still
    // running.
    const runtime::QuitReport quit = stop_work(app, runtime);
    app.state->on_library_poisoned(nullptr);  // the windows may go below
    integration_target.store(nullptr);
    desktop_integration.stop_following_layout();  // the registrar may go first
    // Stuck work may still use the windows, so they are dropped just when nothing is left. The
    // shell was made over the windows and goes before them.
    if (quit.stuck == 0) {
        registrar.reset();
        desktop_shell.reset();
        windows.reset();
    }
    const bool released = release_state(app, quit);
    int status = 0;
    // Comes after the state is released, because execv replaces this process without running
    // destructors. The same arguments are passed on, so a flag such as --automation survives the
    // relaunch.
    if (app.relaunch.load()) {
        ::execv("/proc/self/exe", argv);
        // Reached just when execv fails, since a successful call does not return. The exit status
        // then becomes 1.
        log::error("fennu_desktop_lib", "could not relaunch",
                   {{"error", base::os_error_text(errno)}});
        status = 1;
    }
    // Work still running holds `app`, `runtime` and the windows, all owned by this frame: end
    // here rather than unwind them.
    if (!released) std::_Exit(status);
    return status;
}

}  // namespace fennu::desktop::app
