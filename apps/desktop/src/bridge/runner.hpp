#pragma once
// Where a decoded call runs. The runtime gives the main loop, the serial library worker and the
// two pools; tests run each task in place or hold it back.

#include <functional>

#include "bridge/command_table.hpp"

namespace fennu::desktop::bridge {

class Runner {
  public:
    using Task = std::move_only_function<void()>;

    virtual ~Runner() = default;

    // Runs the task where `kind` says: `sync` on the main thread, `sync_library` on the serial
    // library worker, `async` on the async pool, `async_pool` on the blocking pool. A runner that
    // takes no more work (the application is quitting) drops the task, which answers its call.
    virtual void run(CallKind kind, Task task) = 0;
};

}  // namespace fennu::desktop::bridge
