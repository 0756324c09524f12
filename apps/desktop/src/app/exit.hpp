#pragma once
// The end of a run, after the main loop: stop the work, release the state, sweep what is left;
// and the relaunch that a new or restored library asks for.

#include <chrono>
#include <functional>

#include "app/context.hpp"
#include "runtime/runtime.hpp"

namespace fennu::desktop::app {

inline constexpr std::chrono::milliseconds kQuitDeadline{3000};
inline constexpr std::chrono::milliseconds kRelaunchDelay{600};

// No new commands or helpers, every download cancelled, every helper and model server killed,
// then the running work drained until the deadline.
runtime::QuitReport stop_work(AppContext& app, runtime::Runtime& runtime,
                              std::chrono::milliseconds deadline = kQuitDeadline);

// Releases the state (closing the library and the server handles), then sweeps the work and
// socket folders. The lock file stays held until the process ends.
void release_state(AppContext& app);

// On a worker: after the full delay, lets the next copy take the lock, marks the relaunch and
// asks the main loop (through `quit_loop`, run on the main thread) to end.
void spawn_relaunch(AppContext& app, runtime::Runtime& runtime, std::function<void()> quit_loop,
                    std::function<void(std::chrono::milliseconds)> sleep = {});

}  // namespace fennu::desktop::app
