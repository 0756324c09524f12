#pragma once
// The only place the application makes threads: the main-thread queue, the serial library
// worker, the async, blocking, scheme and scheme-helper pools, and named long-lived workers.
// Everything is joined or dropped at quit; nothing is detached.

#include <chrono>
#include <cstddef>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include "bridge/runner.hpp"

namespace fennu::desktop::runtime {

using Task = std::move_only_function<void()>;

// How the main loop is woken. `wake` asks the loop to call Runtime::run_main_tasks soon, from any
// thread; it is given by the GTK side, so this folder includes no GTK.
struct MainThread {
    std::function<void()> wake;
};

// Marks the calling thread as the main thread (once, at start).
void mark_main_thread();
bool on_main_thread();

// The library lock as the assertions see it: a mark per thread while the lock is held.
class LibraryLockMark {
  public:
    LibraryLockMark();
    ~LibraryLockMark();
    LibraryLockMark(LibraryLockMark&& other) noexcept;
    LibraryLockMark(const LibraryLockMark&) = delete;
    LibraryLockMark& operator=(const LibraryLockMark&) = delete;
    LibraryLockMark& operator=(LibraryLockMark&&) = delete;

  private:
    bool active_ = true;
};
bool library_lock_held();

// Whether the calling thread may block waiting for the main thread or the library lock: never on
// the main thread while it holds the library lock, and never off it while it holds the library
// lock and waits for the main thread (that deadlocks against a main thread that needs the lock).
bool may_wait_for_main();
// Debug builds stop the program when a wait breaks that rule.
void check_may_wait_for_main();

struct Pools {
    std::size_t async_threads = 2;
    std::size_t blocking_threads = 4;
    std::size_t scheme_threads = 2;
    // Scheme requests that wait on a helper run, apart, so they hold no scheme thread.
    std::size_t scheme_helper_threads = 2;
};

struct QuitReport {
    std::size_t dropped = 0;  // tasks that never ran; each answered its call with a failure
    std::size_t stuck = 0;    // tasks and workers still running at the deadline
};

class Pool;
struct Shared;

class Runtime final : public bridge::Runner {
  public:
    Runtime(MainThread main, Pools pools = {});
    // Quits with no wait when quit() was not called.
    ~Runtime() override;
    Runtime(const Runtime&) = delete;
    Runtime& operator=(const Runtime&) = delete;

    void run(bridge::CallKind kind, Task task) override;

    // On the main thread: runs at once there, else queued for the main loop.
    void on_main(Task task);
    void on_library_worker(Task task);
    void on_async(Task task);
    void on_blocking(Task task);
    void on_scheme(Task task);
    void on_scheme_helper(Task task);

    // Runs `work` on the main thread and waits for its value; none when the main loop is gone.
    template <typename F>
    auto call_on_main(F work) -> std::optional<std::invoke_result_t<F&>>;

    // A named thread whose body sees the quit request through its stop token; joined at quit.
    // Short-lived ones (a download job) end on their own and are reaped on the next start.
    void start_worker(std::string name, std::move_only_function<void(std::stop_token)> body);

    // Called by the main loop after a wake: runs the queued main-thread tasks.
    void run_main_tasks();

    // Stops taking work, asks workers to stop, lets running and queued work finish until the
    // deadline, then drops what is left. On the main thread, which keeps serving main-thread
    // calls while it waits. Later calls do nothing.
    QuitReport quit(std::chrono::milliseconds deadline);

    bool accepting() const;
    // Requested when the quit starts: long sleeps of workers and pool tasks end early on it.
    std::stop_token stopping() const { return stopping_.get_token(); }

  private:
    struct Worker {
        std::shared_ptr<std::atomic<bool>> done;
        std::jthread thread;
    };
    bool post_main(Task& task);
    bool pools_open() const;
    std::vector<Worker> take_finished_workers();  // under shared_'s lock

    MainThread main_;
    // Held also by every queued task and worker, so one left running past quit touches only it.
    std::shared_ptr<Shared> shared_;
    std::vector<Worker> workers_;  // under shared_'s lock
    std::stop_source stopping_;
    std::unique_ptr<Pool> library_;
    std::unique_ptr<Pool> async_;
    std::unique_ptr<Pool> blocking_;
    std::unique_ptr<Pool> scheme_;
    std::unique_ptr<Pool> scheme_helper_;
};

// Sleeps until the time passes or a stop is requested; false when stopped.
bool sleep_for(std::stop_token stop, std::chrono::milliseconds duration);

template <typename F>
auto Runtime::call_on_main(F work) -> std::optional<std::invoke_result_t<F&>> {
    using R = std::invoke_result_t<F&>;
    if (on_main_thread()) return work();
    check_may_wait_for_main();
    std::promise<R> promise;
    auto future = promise.get_future();
    Task task = [&work, promise = std::move(promise)]() mutable { promise.set_value(work()); };
    if (!post_main(task)) return std::nullopt;
    try {
        return future.get();  // a task dropped unrun breaks the promise
    } catch (const std::future_error&) {
        return std::nullopt;
    }
}

}  // namespace fennu::desktop::runtime
