/*
 * Fills the gaps in the seams, moves them into one shared Watcher, and only then starts the
 * threads that work through it: the folder watcher and one for each unfinished removal.
 */
#include "import/start.hpp"

#include "fennu/extract/jobs.hpp"
#include "import/watcher.hpp"

namespace fennu::desktop::import {

void start_import(app::AppContext& app, runtime::Runtime& runtime, ImportSeams seams) {
    if (!seams.document_extractor)
        seams.document_extractor = [] { return extract::document_extractor(); };
    if (!seams.media_prober) seams.media_prober = [] { return extract::media_prober(); };
    if (!seams.monotonic_ms)
        seams.monotonic_ms = [] {
            return std::chrono::duration_cast<std::chrono::milliseconds>(
                       std::chrono::steady_clock::now().time_since_epoch())
                .count();
        };
    if (!seams.sleep) seams.sleep = runtime::sleep_for;
    // Holds `runtime` by reference, so it must outlive every use of these seams.
    if (!seams.start_thread)
        seams.start_thread = [&runtime](std::string name,
                                        std::move_only_function<void(std::stop_token)> body) {
            runtime.start_worker(std::move(name), std::move(body));
        };
    app.watcher = std::make_shared<Watcher>(std::move(seams));
    // The thread's own shared pointer keeps the watcher alive while it runs; `app` is only
    // referenced.
    runtime.start_worker("folder-watcher", [&app, watcher = app.watcher](std::stop_token stop) {
        // Made here, not on the main thread: the watch walks every watched tree as it starts.
        watcher->restart_live_watch(*app.state);
        run_folder_watcher(*app.state, *watcher, stop);
    });
    // Removal threads keep a reference to the seams passed here, and the parameter was moved from
    // above.
    resume_folder_removals(*app.state, app.watcher->seams());
}

}  // namespace fennu::desktop::import
