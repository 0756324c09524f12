#pragma once
// The end of a run, after the main loop: stop the work, release the state, sweep what is left;
// the exit clean-up that every way out runs once; and the quit and relaunch that commands and
// desktop items ask for.

#include <atomic>
#include <chrono>
#include <functional>

#include "app/context.hpp"
#include "runtime/runtime.hpp"

namespace fennu::desktop::app {

inline constexpr std::chrono::milliseconds kQuitDeadline{3000};
inline constexpr std::chrono::milliseconds kRelaunchDelay{600};

// No second start handed over, no new commands or helpers, every download cancelled, every
// helper and model server killed, then the running work drained until the deadline.
runtime::QuitReport stop_work(AppContext& app, runtime::Runtime& runtime,
                              std::chrono::milliseconds deadline = kQuitDeadline);

// Releases the state (closing the library and the server handles), then runs the exit clean-up.
// The lock file stays held until the process ends. When `quit` left work running, only the library
// is closed and the rest is kept for that work; false then, and the caller must end the process
// without returning through the frames that own the context and the runtime.
bool release_state(AppContext& app, const runtime::QuitReport& quit = {});

// The exit clean-up: no helper may start any more and each helper's watchdog ends its helper
// (the life line closes), then the temporary copies and work folders go. Runs once, whichever
// way out comes first: the end of the main loop, a relaunch, or the loss of the display.
class ExitCleanup {
  public:
    ExitCleanup();  // ends the helpers through the spawn guard
    explicit ExitCleanup(std::function<void()> end_helpers);
    // Any thread; false when it had run already.
    bool run();

  private:
    std::function<void()> end_helpers_;
    std::atomic<bool> ran_{false};
};

// The process's own.
ExitCleanup& exit_cleanup();

// On a worker: after the full delay, lets the next copy take the lock, marks the relaunch and
// asks the main loop (through `quit_loop`, run on the main thread) to end.
void spawn_relaunch(AppContext& app, runtime::Runtime& runtime, std::function<void()> quit_loop,
                    std::function<void(std::chrono::milliseconds)> sleep = {});

// How the run is ended by what ends it: the menu's and the tray's quit, a new or restored
// library. Any thread; never waits. Lives as long as the main loop runs.
class Lifecycle {
  public:
    // `quit_loop` ends the main loop; it is run on the main thread. `sleep` is the relaunch's
    // wait (the real one when empty).
    Lifecycle(AppContext& app, runtime::Runtime& runtime, std::function<void()> quit_loop,
              std::function<void(std::chrono::milliseconds)> sleep = {});

    // The orderly exit with status 0: the main loop ends, then the work stops and the exit
    // clean-up runs. Nothing happens when a quit is already under way.
    void quit();
    // After a new or restored library: the process starts itself again, after the same exit
    // clean-up. A second request while one is pending does nothing.
    void relaunch();

  private:
    AppContext& app_;
    runtime::Runtime& runtime_;
    std::function<void()> quit_loop_;
    std::function<void(std::chrono::milliseconds)> sleep_;
    std::atomic<bool> relaunching_{false};
};

}  // namespace fennu::desktop::app
