/*
 * Wires voice notes into the running app. The platform recorder is wrapped in one shared
 * `Dictation`, held both by the `Voice` stored in `app.voice` and by the recorder's worker thread.
 * Windows and page events are reached through seams that post to the main thread. `app.voice` must
 * be set before kept notes are adopted and before the worker that stores them starts, since both
 * read it. The lambdas hold `app`, `runtime` and `windows` by reference, so these must outlive the
 * workers.
 */
#include "voice/start.hpp"

#include "app/disk_room.hpp"
#include "app/main_window.hpp"
#include "fennu/base/work_folders.hpp"
#include "fennu/extract/helper.hpp"
#include "fennu/extract/jobs.hpp"
#include "fennu/extract/speech_model.hpp"
#include "toolkit.hpp"

namespace fennu::desktop::voice {

void start_voice(app::AppContext& app, runtime::Runtime& runtime, app::Windows& windows,
                 RecorderWorker worker, VoiceSeams seams) {
    DictationSeams dictation;
    dictation.make_folder = [] { return base::make_work_folder(extract::kVoiceGroup); };
    dictation.sleep = runtime::sleep_for;
    dictation.start_thread = [&runtime](std::string name,
                                        std::move_only_function<void(std::stop_token)> body) {
        runtime.start_worker(std::move(name), std::move(body));
    };
    dictation.in_background = [&runtime](std::move_only_function<void()> work) {
        runtime.on_blocking(std::move(work));
    };
    auto shared = std::make_shared<Dictation>(std::move(worker.recorder), std::move(dictation));

    if (!seams.model_setup)
        seams.model_setup = [downloads = app.downloads] { return downloads->setup; };
    if (!seams.whisper_cli) seams.whisper_cli = [] { return extract::whisper_cli_path(); };
    if (!seams.media_prober) seams.media_prober = [] { return extract::media_prober(); };
    // Unlike the three seams above, those from here on are assigned whatever the caller passed.
    // Showing the window happens in a posted task with no caller left to tell, so a failure is
    // only logged.
    seams.show_recorder = [&runtime, &windows] {
        runtime.on_main([&windows] {
            auto shown = windows.show_panel_at_top(bridge::Window::recorder, kRecorderTop);
            if (!shown)
                log::error("fennu_desktop_lib::voice", "could not show the voice note recorder",
                           {{"error", shown.error()}});
        });
    };
    seams.hide_recorder = [&runtime, &windows] {
        runtime.on_main([&windows] { windows.destroy(bridge::Window::recorder); });
    };
    seams.room_for_notes = [&app] { return app::room_for_new_content(*app.state); };
    seams.show_notice = [&app, &runtime, &windows](std::string_view key) {
        app::show_notice(*app.state, runtime, windows, key);
    };
    seams.library_changed = [&runtime, &windows] {
        runtime.on_main([&windows] { windows.emit(bridge::Window::main, "libraryChanged"); });
    };
    seams.kept_notes_saved = [&runtime, &windows] {
        runtime.on_main([&windows] { windows.emit(bridge::Window::main, "keptNotesSaved"); });
    };
    app.voice = std::make_shared<Voice>(Voice{shared, std::move(seams)});
    adopt_kept_notes(*app.voice);
    // The kept notes are stored once their library is open with room for them.
    runtime.start_worker("voice-kept-notes", [&app](std::stop_token stop) {
        // The first try comes at start-up, not one `kKeptNotesEvery` later.
        do {
            if (!app.voice->kept->empty() && app.voice->seams.room_for_notes()) {
                // When nothing could be stored the page hears nothing, and the next round tries
                // again.
                if (store_kept_notes(*app.voice, *app.state) > 0) {
                    app.voice->seams.library_changed();
                    app.voice->seams.kept_notes_saved();
                }
            }
        } while (runtime::sleep_for(stop, kKeptNotesEvery));
    });

    // A stop requested before the body starts runs the callback in its constructor, so the
    // recorder is released even then.
    runtime.start_worker("voice-recorder",
                         [shared, run = std::move(worker.run)](std::stop_token stop) mutable {
                             // The worker ends when the last holder of the recorder lets it go.
                             std::stop_callback release(stop, [&shared] { shared->shut_down(); });
                             if (run) run();
                         });
}

}  // namespace fennu::desktop::voice
