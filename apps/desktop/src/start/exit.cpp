#include "start/exit.hpp"

#include <thread>

#include "fennu/spawn/guard.hpp"
#include "import/watcher.hpp"
#include "start/reopen.hpp"
#include "start/setup.hpp"

namespace fennu::desktop::app {

runtime::QuitReport stop_work(AppContext& app, runtime::Runtime& runtime,
                              std::chrono::milliseconds deadline) {
    if (app.downloads) {
        if (auto table = app.downloads->downloads.table().lock()) {
            for (auto& [feature, progress] : **table) progress.cancel->store(true);
        }
    }
    // A copy started from here on must wait for the lock, not hand over to a copy that quits.
    if (app.reopen) app.reopen->close();
    // Before the drain, so work waiting on a helper ends with it instead of at the deadline.
    spawn::quit_helpers();
    return runtime.quit(deadline);
}

bool release_state(AppContext& app, const runtime::QuitReport& quit) {
    if (quit.stuck > 0) {
        // Work past the deadline still holds the context: everything it reaches stays alive, and
        // the library is closed under its lock, so a task that relocks finds none and stops.
        app.watcher.reset();
        if (app.state) {
            if (auto library = app.state->lock_library(); library) (*library)->reset();
        }
        exit_cleanup().run();
        return false;
    }
    app.watcher.reset();  // ends the live folder events
    app.viewer.reset();
    app.library_export.reset();
    app.search.reset();
    app.reranking.reset();
    app.answer_model.reset();
    app.downloads.reset();
    app.state.reset();
    exit_cleanup().run();
    return true;
}

ExitCleanup::ExitCleanup() : ExitCleanup(spawn::quit_helpers) {}

ExitCleanup::ExitCleanup(std::function<void()> end_helpers)
    : end_helpers_(std::move(end_helpers)) {}

bool ExitCleanup::run() {
    if (ran_.exchange(true)) return false;
    end_helpers_();
    clean_temporary_copies();
    return true;
}

ExitCleanup& exit_cleanup() {
    static ExitCleanup cleanup;
    return cleanup;
}

void spawn_relaunch(AppContext& app, runtime::Runtime& runtime, std::function<void()> quit_loop,
                    std::function<void(std::chrono::milliseconds)> sleep) {
    if (!sleep) sleep = [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); };
    runtime.start_worker("relaunch", [&app, &runtime, quit_loop = std::move(quit_loop),
                                      sleep = std::move(sleep)](std::stop_token) mutable {
        sleep(kRelaunchDelay);  // always the full delay, even when a quit is under way
        if (app.library_lock) app.library_lock->unlock();
        app.relaunch.store(true);
        runtime.on_main(std::move(quit_loop));
    });
}

Lifecycle::Lifecycle(AppContext& app, runtime::Runtime& runtime, std::function<void()> quit_loop,
                     std::function<void(std::chrono::milliseconds)> sleep)
    : app_(app), runtime_(runtime), quit_loop_(std::move(quit_loop)), sleep_(std::move(sleep)) {}

void Lifecycle::quit() {
    runtime_.on_main([quit_loop = quit_loop_] { quit_loop(); });
}

void Lifecycle::relaunch() {
    if (relaunching_.exchange(true)) return;
    spawn_relaunch(app_, runtime_, quit_loop_, sleep_);
}

}  // namespace fennu::desktop::app
