// Asio's handler upcalls end in a standalone std::atomic_thread_fence, which ThreadSanitizer does
// not model and GCC warns about under it. The pool's own mutex orders those upcalls already, so
// the warning says nothing here; it is let go for this file under that sanitizer only (before any
// header, as the warning points into <atomic>). This file has no fences of its own.
#if defined(__SANITIZE_THREAD__)
#pragma GCC diagnostic ignored "-Wtsan"
#endif

#include "runtime/runtime.hpp"

#include <pthread.h>

#include <algorithm>
#include <asio/post.hpp>
#include <asio/thread_pool.hpp>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <exception>
#include <mutex>
#include <utility>

#include "fennu/base/panic.hpp"
#include "toolkit.hpp"

namespace fennu::desktop::runtime {

namespace {

constexpr std::string_view kLogTarget = "fennu_desktop_lib::runtime";

thread_local bool t_main_thread = false;
thread_local int t_library_locks = 0;

// A panic in a task ends that task only; what it threw may hold what it worked on, so only the
// place is logged, and the crash report has the message scrubbed.
void run_guarded(Task& task, std::string_view where) {
    try {
        task();
    } catch (...) {
        log::error(kLogTarget, "task failed", {{"thread", std::string(where)}});
        base::report_failure(std::current_exception());
    }
}

void name_this_thread(const std::string& name) {
    // The kernel keeps 15 bytes of a thread's name.
    pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());
}

}  // namespace

void mark_main_thread() {
    t_main_thread = true;
}
bool on_main_thread() {
    return t_main_thread;
}

LibraryLockMark::LibraryLockMark() {
    ++t_library_locks;
}
LibraryLockMark::~LibraryLockMark() {
    if (active_) --t_library_locks;
}
LibraryLockMark::LibraryLockMark(LibraryLockMark&& other) noexcept
    : active_(std::exchange(other.active_, false)) {}
bool library_lock_held() {
    return t_library_locks > 0;
}

bool may_wait_for_main() {
    return !library_lock_held();
}

void check_may_wait_for_main() {
#ifndef NDEBUG
    if (!may_wait_for_main()) {
        std::fputs("fennu: waiting for the main thread while holding the library lock\n", stderr);
        std::abort();
    }
#endif
}

bool sleep_for(std::stop_token stop, std::chrono::milliseconds duration) {
    std::mutex m;
    std::condition_variable_any cv;
    std::unique_lock lock(m);
    return !cv.wait_for(lock, stop, duration, [] { return false; }) && !stop.stop_requested();
}

// Everything the threads and the quit share, behind one lock.
struct Shared {
    std::mutex mutex;
    std::condition_variable changed;
    bool accepting = true;
    bool quit_done = false;
    std::deque<Task> main_tasks;
    std::size_t outstanding = 0;  // queued or running pool tasks
    std::size_t running = 0;
    std::size_t dropped = 0;

    void notify() {
        { std::lock_guard lock(mutex); }
        changed.notify_all();
    }
};

// One Asio pool over a queue of its own: the pool's threads pull from the queue, so quitting can
// take the queued tasks out (their destruction answers their calls) even while a task runs on.
class Pool {
  public:
    Pool(std::string name, std::size_t threads, std::shared_ptr<Shared> shared)
        : name_(std::make_shared<const std::string>(std::move(name))),
          shared_(std::move(shared)),
          pool_(threads) {
        for (std::size_t i = 0; i < threads; ++i)
            asio::post(pool_, [n = name_] { name_this_thread(*n); });
    }

    void post(Task task) {
        {
            std::lock_guard lock(shared_->mutex);
            queue_->push_back(std::move(task));
            ++shared_->outstanding;
        }
        asio::post(pool_, [name = name_, shared = shared_, queue = queue_] {
            Task task;
            {
                std::lock_guard lock(shared->mutex);
                if (queue->empty()) return;  // taken out at quit
                task = std::move(queue->front());
                queue->pop_front();
                ++shared->running;
            }
            run_guarded(task, *name);
            task = nullptr;
            {
                std::lock_guard lock(shared->mutex);
                --shared->running;
                --shared->outstanding;
            }
            shared->changed.notify_all();
        });
    }

    // The queued tasks, taken out and counted as dropped; the caller destroys them unlocked.
    std::deque<Task> take_queued() {
        std::deque<Task> out;
        std::lock_guard lock(shared_->mutex);
        out.swap(*queue_);
        shared_->outstanding -= out.size();
        shared_->dropped += out.size();
        return out;
    }

    void stop() { pool_.stop(); }
    void join() { pool_.join(); }

  private:
    std::shared_ptr<const std::string> name_;
    std::shared_ptr<Shared> shared_;
    std::shared_ptr<std::deque<Task>> queue_ = std::make_shared<std::deque<Task>>();
    asio::thread_pool pool_;
};

Runtime::Runtime(MainThread main, Pools pools)
    : main_(std::move(main)), shared_(std::make_shared<Shared>()) {
    library_ = std::make_unique<Pool>("fennu-library", 1, shared_);
    async_ = std::make_unique<Pool>("fennu-async", pools.async_threads, shared_);
    blocking_ = std::make_unique<Pool>("fennu-blocking", pools.blocking_threads, shared_);
    scheme_ = std::make_unique<Pool>("fennu-scheme", pools.scheme_threads, shared_);
    scheme_helper_ = std::make_unique<Pool>("fennu-helper", pools.scheme_helper_threads, shared_);
}

Runtime::~Runtime() {
    quit(std::chrono::milliseconds(0));
}

bool Runtime::accepting() const {
    std::lock_guard lock(shared_->mutex);
    return shared_->accepting;
}

void Runtime::run(bridge::CallKind kind, Task task) {
    if (!accepting()) return;  // the dropped task answers its call
    switch (kind) {
        case bridge::CallKind::sync:
            on_main(std::move(task));
            return;
        case bridge::CallKind::sync_library:
            on_library_worker(std::move(task));
            return;
        case bridge::CallKind::async:
            on_async(std::move(task));
            return;
        case bridge::CallKind::async_pool:
            on_blocking(std::move(task));
            return;
    }
}

void Runtime::on_main(Task task) {
    if (on_main_thread()) {
        run_guarded(task, "main");
        return;
    }
    post_main(task);
}

bool Runtime::post_main(Task& task) {
    {
        std::lock_guard lock(shared_->mutex);
        if (shared_->quit_done) return false;
        shared_->main_tasks.push_back(std::move(task));
    }
    shared_->changed.notify_all();
    if (main_.wake) main_.wake();
    return true;
}

void Runtime::run_main_tasks() {
    for (;;) {
        Task task;
        {
            std::lock_guard lock(shared_->mutex);
            if (shared_->main_tasks.empty()) return;
            task = std::move(shared_->main_tasks.front());
            shared_->main_tasks.pop_front();
        }
        run_guarded(task, "main");
    }
}

// Internal work is taken until the quit ends, so the tasks being drained can still finish their
// blocking steps; only new commands and workers stop at the start of the quit.
bool Runtime::pools_open() const {
    std::lock_guard lock(shared_->mutex);
    return !shared_->quit_done;
}

void Runtime::on_library_worker(Task task) {
    if (pools_open()) library_->post(std::move(task));
}
void Runtime::on_async(Task task) {
    if (pools_open()) async_->post(std::move(task));
}
void Runtime::on_blocking(Task task) {
    if (pools_open()) blocking_->post(std::move(task));
}
void Runtime::on_scheme(Task task) {
    if (pools_open()) scheme_->post(std::move(task));
}
void Runtime::on_scheme_helper(Task task) {
    if (pools_open()) scheme_helper_->post(std::move(task));
}

void Runtime::start_worker(std::string name, std::move_only_function<void(std::stop_token)> body) {
    std::vector<Worker> finished;
    {
        std::lock_guard lock(shared_->mutex);
        if (!shared_->accepting) return;
        finished = take_finished_workers();
        auto done = std::make_shared<std::atomic<bool>>(false);
        std::jthread thread([name = std::move(name), done, shared = shared_,
                             body = std::move(body)](std::stop_token stop) mutable {
            name_this_thread(name);
            Task run = [&] { body(stop); };
            run_guarded(run, name);
            done->store(true);
            shared->notify();
        });
        workers_.push_back({std::move(done), std::move(thread)});
    }
    // Joined unlocked: a finishing worker takes the lock to say so.
    for (Worker& w : finished) w.thread.join();
}

std::vector<Runtime::Worker> Runtime::take_finished_workers() {
    std::vector<Worker> finished;
    std::erase_if(workers_, [&](Worker& w) {
        if (!w.done->load()) return false;
        finished.push_back(std::move(w));
        return true;
    });
    return finished;
}

QuitReport Runtime::quit(std::chrono::milliseconds deadline) {
    std::vector<std::stop_source> stops;
    {
        std::lock_guard lock(shared_->mutex);
        if (shared_->quit_done || !shared_->accepting) return {};
        shared_->accepting = false;
        for (Worker& w : workers_) stops.push_back(w.thread.get_stop_source());
    }
    // Asked unlocked: a request runs the workers' stop callbacks here, and they may post work,
    // start a worker or otherwise call back into the runtime.
    for (std::stop_source& stop : stops) stop.request_stop();
    stopping_.request_stop();
    check_may_wait_for_main();
    const auto until = std::chrono::steady_clock::now() + deadline;

    // Serves the main-thread calls of draining tasks while waiting for the pools and workers.
    for (;;) {
        run_main_tasks();
        std::unique_lock lock(shared_->mutex);
        const bool workers_done =
            std::ranges::all_of(workers_, [](const Worker& w) { return w.done->load(); });
        if (shared_->outstanding == 0 && workers_done && shared_->main_tasks.empty()) break;
        if (std::chrono::steady_clock::now() >= until) break;
        shared_->changed.wait_until(
            lock, until, [&] { return !shared_->main_tasks.empty() || shared_->outstanding == 0; });
        if (shared_->outstanding == 0 && shared_->main_tasks.empty() && !workers_done)
            shared_->changed.wait_until(lock, std::min(until, std::chrono::steady_clock::now() +
                                                                  std::chrono::milliseconds(5)));
    }

    std::deque<Task> unrun;
    std::vector<Worker> workers;
    {
        std::lock_guard lock(shared_->mutex);
        shared_->quit_done = true;
        unrun.swap(shared_->main_tasks);
        workers.swap(workers_);
    }
    QuitReport report;
    report.dropped = unrun.size();
    unrun.clear();  // each answers its call

    std::size_t running;
    for (Pool* pool :
         {library_.get(), async_.get(), blocking_.get(), scheme_.get(), scheme_helper_.get()}) {
        pool->stop();
        pool->take_queued();  // each answers its call as it goes
    }
    {
        std::lock_guard lock(shared_->mutex);
        running = shared_->running;
    }
    if (running == 0) {
        for (auto* pool : {&library_, &async_, &blocking_, &scheme_, &scheme_helper_}) {
            (*pool)->join();
            pool->reset();
        }
    } else {
        // A task past the deadline keeps its thread to the end of the process: its pool is left
        // to it rather than joined, and it touches only the shared state it holds.
        static std::mutex parked_mutex;
        static auto* parked = new std::vector<std::unique_ptr<Pool>>();
        std::lock_guard lock(parked_mutex);
        for (auto* pool : {&library_, &async_, &blocking_, &scheme_, &scheme_helper_})
            parked->push_back(std::move(*pool));
        report.stuck += running;
    }
    for (Worker& w : workers) {
        if (w.done->load()) {
            w.thread.join();
        } else {
            ++report.stuck;
            w.thread.detach();  // past the deadline; it holds only its own shared state
        }
    }
    {
        std::lock_guard lock(shared_->mutex);
        report.dropped += shared_->dropped;
    }
    if (report.stuck > 0)
        log::warn(kLogTarget, "work still running at quit",
                  {{"count", std::to_string(report.stuck)}});
    return report;
}

}  // namespace fennu::desktop::runtime
