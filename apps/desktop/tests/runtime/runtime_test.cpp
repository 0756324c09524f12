/*
 * Drives the runtime that spreads work over a main thread, pools and named workers, and checks
 * above all what its quit does with work that is queued, running or late. The test thread is
 * marked as the main thread, and in the fixture tests work meant for it runs while it sits inside
 * quit, so results are read after quit returns. The quit's report counts dropped work and stuck
 * threads. The last two tests stand apart: one builds a new runtime for each kind of stop
 * callback, the other checks the mark that forbids waiting for the main thread under the library
 * lock.
 */
#include "runtime/runtime.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <latch>
#include <thread>

#include "bridge/dispatcher.hpp"
#include "bridge/support.hpp"
#include "hang_guard.hpp"

namespace fennu::desktop::runtime {
namespace {

using namespace std::chrono_literals;
using bridge::CallKind;

// The test thread plays the main thread: nothing runs there until it serves the queue.
class RuntimeTest : public ::testing::Test {
  protected:
    RuntimeTest() { mark_main_thread(); }
    // The wake callback just counts. It may be called from a worker that posts to the main thread,
    // hence the atomic counter.
    Runtime runtime{MainThread{[this] { wakes++; }}, Pools{2, 2, 1}};
    std::atomic<int> wakes{0};
};

TEST_F(RuntimeTest, EveryCallKindAnswersOnceOnItsThread) {
    bridge::CommandRegistry registry;
    // Answers with the kind of thread the handler ran on, so the answer itself is the evidence.
    bridge::testing::register_rest(registry, [](const bridge::Caller&, auto) -> bridge::Reply {
        return nlohmann::ordered_json(on_main_thread() ? "main" : "worker");
    });
    bridge::Dispatcher dispatcher(registry, runtime);

    struct Case {
        const char* name;  // one command of each call kind
        const char* where;
    };
    const Case cases[] = {{"take_notice", "\"main\""},
                          {"chat_list", "\"worker\""},
                          {"app_status", "\"worker\""},
                          {"add_excluded_app", "\"worker\""}};
    std::vector<std::shared_ptr<bridge::testing::Answers>> answers;
    std::mutex mutex;
    for (const Case& c : cases) {
        const nlohmann::json args = nlohmann::json::object();
        // The callback shares ownership of its answers, and one mutex covers all four lists since
        // they are filled from different threads.
        auto a = std::make_shared<bridge::testing::Answers>();
        answers.push_back(a);
        dispatcher.dispatch("main", c.name, args, [a, &mutex](bridge::Answer x) {
            std::lock_guard lock(mutex);
            a->all.push_back(std::move(x));
        });
    }
    // Runs the main-thread command and drains the pools. With nothing dropped or stuck, no
    // callback is still running and the answers can be read without the lock.
    const QuitReport report = runtime.quit(10s);
    EXPECT_EQ(report.dropped, 0u);
    EXPECT_EQ(report.stuck, 0u);
    for (std::size_t i = 0; i < std::size(cases); ++i)
        EXPECT_EQ(answers[i]->only(), cases[i].where) << cases[i].name;
}

TEST_F(RuntimeTest, QuitDrainsQueuedWorkAndServesMainThreadCallsMeanwhile) {
    std::atomic<int> finished{0};
    std::atomic<int> from_main{0};
    for (int i = 0; i < 20; ++i) {
        runtime.on_blocking([&] {
            std::this_thread::sleep_for(1ms);
            // A draining task that needs the main thread still gets it.
            from_main += runtime.call_on_main([] { return on_main_thread() ? 1 : 0; }).value_or(0);
            finished++;
        });
    }
    const QuitReport report = runtime.quit(30s);
    EXPECT_EQ(finished.load(), 20);
    EXPECT_EQ(from_main.load(), 20);
    EXPECT_EQ(report.dropped, 0u);
    EXPECT_GT(wakes.load(), 0);
}

TEST_F(RuntimeTest, WorkPastTheDeadlineIsDroppedAndAnswersWithAFailure) {
    std::latch started(1);
    std::promise<void> release;
    auto released = release.get_future().share();
    // Holds the single library worker, so the next library task stays queued.
    runtime.on_library_worker([&started, released] {
        started.count_down();
        released.wait();
    });
    // Without this wait the quit could begin before the worker is occupied, and the second task
    // might not be queued behind anything.
    started.wait();

    bridge::testing::Answers queued;
    std::mutex mutex;
    // The task owns the responder. If the task is thrown away without running, the caller still
    // gets exactly one answer, a failure in place of "ran".
    runtime.on_library_worker([r = bridge::Responder("chat_list", [&](bridge::Answer a) {
                                   std::lock_guard lock(mutex);
                                   queued.all.push_back(std::move(a));
                               })]() mutable { r.answer(std::string("ran")); });

    // The release has to come from another thread, as this one is inside quit. It comes 50 ms in,
    // well past the deadline of 0 ms, so the queued task is already late when the worker comes
    // free.
    std::thread unblock([&] {
        std::this_thread::sleep_for(50ms);
        release.set_value();
    });
    const QuitReport report = runtime.quit(0ms);
    unblock.join();
    std::lock_guard lock(mutex);
    ASSERT_EQ(queued.all.size(), 1u);
    EXPECT_FALSE(queued.all[0].has_value());
    EXPECT_GE(report.dropped, 1u);
}

TEST_F(RuntimeTest, AfterQuitNewCommandsAreRefusedWithAFailureAndMainCallsGiveNothing) {
    runtime.quit(1s);
    bridge::testing::Answers answers;
    runtime.run(CallKind::async,
                [r = bridge::Responder("app_status", answers.callback())]() mutable {
                    r.answer(std::string("ran"));
                });
    // Checked with no lock or wait: the refusal is answered before run returns.
    ASSERT_EQ(answers.all.size(), 1u);
    EXPECT_FALSE(answers.all[0].has_value());

    // Starts with a value, so an empty result proves that the call returned and gave nothing. The
    // call comes from another thread, which would otherwise have to wait for the main thread.
    std::optional<int> got = 7;
    std::thread other([&] { got = runtime.call_on_main([] { return 1; }); });
    other.join();
    EXPECT_FALSE(got.has_value());
}

TEST_F(RuntimeTest, NamedWorkersSeeTheStopAndAreJoined) {
    std::atomic<bool> stopped{false};
    std::atomic<bool> short_done{false};
    runtime.start_worker("idle-watch", [&](std::stop_token stop) {
        // The sleep returns false once a stop is requested, so the worker leaves the loop at the
        // quit instead of after ten minutes.
        while (sleep_for(stop, 10min)) {
        }
        stopped = true;
    });
    runtime.start_worker("one-job", [&](std::stop_token) { short_done = true; });
    const QuitReport report = runtime.quit(10s);
    EXPECT_TRUE(stopped.load());
    EXPECT_TRUE(short_done.load());
    EXPECT_EQ(report.stuck, 0u);
}

// A worker's stop callback runs on the quitting thread as the quit asks it to stop; one that
// calls back into the runtime must find its lock free.
TEST(RuntimeQuitTest, StopCallbacksMayCallBackIntoTheRuntime) {
    mark_main_thread();
    struct Case {
        const char* name;
        std::function<void(Runtime&, std::atomic<int>&)> call;
        int calls_done;  // what the callback's own work adds by the quit's end
    };
    // The callback adds 1 itself. The pool task adds another, giving 2, while a late worker that
    // did start would add 10 and give 11 instead of 1.
    const Case cases[] = {
        {"posts to a pool",
         [](Runtime& r, std::atomic<int>& done) { r.on_blocking([&done] { ++done; }); }, 2},
        {"starts a worker",  // refused: the quit has begun
         [](Runtime& r, std::atomic<int>& done) {
             r.start_worker("late", [&done](std::stop_token) { done += 10; });
         },
         1},
        {"asks whether work is taken",
         [](Runtime& r, std::atomic<int>&) { EXPECT_FALSE(r.accepting()); }, 1},
    };
    for (const Case& c : cases) {
        std::atomic<int> done{0};
        Runtime runtime{MainThread{}, Pools{1, 1, 1, 1}};
        std::latch watching(1);
        runtime.start_worker("stops-softly", [&](std::stop_token stop) {
            std::stop_callback on_stop(stop, [&] {
                c.call(runtime, done);
                ++done;
            });
            // Counted down after the stop callback is registered. A stop requested earlier would
            // run the callback on the worker itself, and the case under test would be missed.
            watching.count_down();
            while (sleep_for(stop, 10min)) {
            }
        });
        watching.wait();
        QuitReport report;
        // A callback that met a held lock would hang the quit. The guard of 60 s is longer than
        // the quit's own 30 s, so it trips just when the deadline fails to end it.
        testing::ends_within(60s, std::string("a quit whose stop callback ") + c.name,
                             [&] { report = runtime.quit(30s); });
        EXPECT_EQ(report.stuck, 0u) << c.name;
        EXPECT_EQ(done.load(), c.calls_done) << c.name;
    }
}

TEST(LibraryLockMarkTest, WaitingForTheMainThreadIsRefusedWhileTheLibraryLockIsHeld) {
    EXPECT_TRUE(may_wait_for_main());
    {
        LibraryLockMark held;
        EXPECT_FALSE(may_wait_for_main());
        // Both objects leave scope together, yet the lock counts as held once: the moved-from mark
        // must not clear it early or twice.
        LibraryLockMark moved(std::move(held));
        EXPECT_FALSE(may_wait_for_main());
    }
    EXPECT_TRUE(may_wait_for_main());
}

}  // namespace
}  // namespace fennu::desktop::runtime
