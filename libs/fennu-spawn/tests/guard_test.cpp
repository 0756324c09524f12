/*
 * Runs the spawn guard against real processes: most tests start a probe executable in one of its
 * modes and judge the result by its output, its wait status and the descendants it leaves. The
 * GuardTest fixture makes the test process adopt orphans, so watchdogs and grandchildren can be
 * waited for here. The sweep for leftovers waits on any pid, so a test first collects the children
 * it holds with wait_helper and sweeps last. The remaining cases call the descriptor clamp, the
 * watchdog loop and the status decoding directly.
 */
#include "fennu/spawn/guard.hpp"

#include <gtest/gtest.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <set>
#include <sstream>
#include <string>
#include <thread>

#include "watchdog.hpp"

namespace fennu::spawn {
namespace {

using namespace std::chrono_literals;

// Returns at end of file, which comes only when every copy of the write end is closed. The
// watchdog closes its inherited copies, so the child's own exit is enough.
std::string read_all(int fd) {
    std::string out;
    char buffer[4096];
    for (;;) {
        const ssize_t got = ::read(fd, buffer, sizeof buffer);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) return out;
        out.append(buffer, static_cast<std::size_t>(got));
    }
}

// Reads one byte at a time so that nothing past the newline is consumed and the next call starts
// at the next line.
std::string read_line(int fd) {
    std::string line;
    char c;
    while (::read(fd, &c, 1) == 1 && c != '\n') line += c;
    return line;
}

SpawnRequest probe(std::vector<std::string> args) {
    return {.program = FENNU_SPAWN_PROBE, .args = std::move(args), .stdout_piped = true};
}

struct Reaped {
    pid_t pid;
    int status;
};

// Orphans of this process's children are handed to it, so the test can see every descendant
// end. Reaps until none is left or `limit` passes; gives what it reaped and whether any remain.
std::pair<std::vector<Reaped>, bool> reap_descendants(std::chrono::milliseconds limit) {
    std::vector<Reaped> reaped;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        int status = 0;
        const pid_t pid = ::waitpid(-1, &status, WNOHANG);
        if (pid > 0) {
            reaped.push_back({pid, status});
            continue;
        }
        // ECHILD means no child is left, own or adopted. A result of 0 means some remain but none
        // has ended yet, so the loop sleeps and polls again until the deadline.
        if (pid < 0 && errno == ECHILD) return {reaped, false};
        if (std::chrono::steady_clock::now() > deadline) return {reaped, true};
        std::this_thread::sleep_for(5ms);
    }
}

class GuardTest : public ::testing::Test {
  protected:
    void SetUp() override { ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0); }
};

TEST_F(GuardTest, ChildStartsBareWithOnlyItsStreamsAndTheWatchdogPipe) {
    for (const bool background : {false, true}) {
        SpawnRequest request = probe({"report"});
        request.stdin_piped = true;
        request.background = background;
        auto child = spawn_guarded(request);
        ASSERT_TRUE(child) << child.error().message();
        // The probe reports only after its input ends, so without this close read_all would block
        // forever. It also orders the check: spawn_guarded has set the nice value before it
        // returns, hence before the probe reads it.
        child->stdin_write.reset();
        const std::string report = read_all(child->stdout_read.get());
        auto ended = wait_helper(*child);
        ASSERT_TRUE(ended);
        EXPECT_EQ(*ended, ChildExit::code(0));
        const int nice = background ? 10 : ::getpriority(PRIO_PROCESS, 0);
        // SIGPIPE must be back at its default although spawn_guarded ignores it in this process,
        // since an ignored signal would stay ignored across exec.
        EXPECT_EQ(report, "env 0\nfds 0 1 2 3\nstderr /dev/null\nfd3 pipe:\nnice " +
                              std::to_string(nice) + "\nsigpipe default\nblocked none\n");
    }
}

TEST_F(GuardTest, ParentKilledTakesEveryChildWithIt) {
    auto parent = spawn_guarded(probe({"hold", "3"}));
    ASSERT_TRUE(parent) << parent.error().message();
    std::set<pid_t> held;
    // The probe flushes its output only after starting all its children, so reading the pids also
    // shows that every spawn succeeded.
    for (int i = 0; i < 3; ++i) held.insert(std::stoi(read_line(parent->stdout_read.get())));
    ASSERT_EQ(held.size(), 3u);

    // SIGKILL leaves the parent no chance to call quit_helpers: only the kernel closing its
    // descriptors can drop the life line.
    ASSERT_TRUE(kill_helper(*parent));
    auto ended = wait_helper(*parent);
    ASSERT_TRUE(ended);
    EXPECT_EQ(*ended, ChildExit::signal());

    auto [reaped, left] = reap_descendants(1000ms);
    EXPECT_FALSE(left) << "a child or watchdog outlived its parent by a second";
    int killed = 0;
    for (const Reaped& r : reaped) {
        // The sweep also collects the watchdogs, which exit normally and are not in the set.
        if (!held.contains(r.pid)) continue;
        EXPECT_TRUE(WIFSIGNALED(r.status) && WTERMSIG(r.status) == SIGKILL);
        ++killed;
    }
    EXPECT_EQ(killed, 3);
}

TEST_F(GuardTest, ChildEndingByItselfLeavesNoWatchdog) {
    auto child = spawn_guarded(probe({"exit", "3"}));
    ASSERT_TRUE(child);
    auto ended = wait_helper(*child);
    ASSERT_TRUE(ended);
    EXPECT_EQ(*ended, ChildExit::code(3));
    EXPECT_EQ(ended->fmt(), "exit code 3");

    auto [reaped, left] = reap_descendants(1000ms);
    EXPECT_FALSE(left);
    // The watchdog sees the helper pipe close, leaves its loop and exits with 0; any other status
    // here would mean it was killed or failed.
    for (const Reaped& r : reaped) EXPECT_TRUE(WIFEXITED(r.status) && WEXITSTATUS(r.status) == 0);
}

TEST_F(GuardTest, QuittingKillsRunningChildrenAndRefusesNewOnes) {
    // The guard is process-wide and quitting is for good: a probe process does it.
    auto child = spawn_guarded(probe({"quit"}));
    ASSERT_TRUE(child);
    const std::string out = read_all(child->stdout_read.get());
    ASSERT_TRUE(wait_helper(*child));
    // The first line is how the sleeping child ended after quit_helpers, the second the error of
    // the spawn tried afterwards.
    EXPECT_EQ(out, "killed by a signal\nFennu is quitting: no new helpers\n");
    EXPECT_FALSE(reap_descendants(1000ms).second);
}

// A copy of the process made by fork (as a test's run of the application is) has a life line of
// its own: its quit ends its helpers and leaves those of the process it was copied from.
TEST_F(GuardTest, AForkedCopyQuitsItsOwnHelpersOnly) {
    // The fast style forks without starting the test binary again, so the copy inherits the guard
    // state and the open life line made for the first child.
    GTEST_FLAG_SET(death_test_style, "fast");
    auto first = spawn_guarded(probe({"sleep"}));
    ASSERT_TRUE(first);
    EXPECT_EXIT(
        {
            auto child = spawn_guarded(probe({"sleep"}));
            if (!child) std::_Exit(2);
            quit_helpers();
            auto ended = wait_helper(*child);
            std::_Exit(ended && *ended == ChildExit::signal() ? 0 : 3);
        },
        ::testing::ExitedWithCode(0), "");
    EXPECT_EQ(::waitpid(first->pid, nullptr, WNOHANG), 0);  // still running
    ASSERT_TRUE(kill_helper(*first));
    ASSERT_TRUE(wait_helper(*first));
    EXPECT_FALSE(reap_descendants(1000ms).second);
}

TEST_F(GuardTest, KillAndWaitOnAReapedChildUseTheCachedEnd) {
    auto child = spawn_guarded(probe({"sleep"}));
    ASSERT_TRUE(child);
    ASSERT_TRUE(kill_helper(*child));
    auto first = wait_helper(*child);
    ASSERT_TRUE(first);
    EXPECT_EQ(first->fmt(), "killed by a signal");
    EXPECT_TRUE(kill_helper(*child));  // no signal to a pid that may be someone else's now
    auto second = wait_helper(*child);
    ASSERT_TRUE(second);
    EXPECT_EQ(*second, *first);
}

TEST_F(GuardTest, MissingProgramFailsWithItsOsErrorAndLeavesNothing) {
    // The watchdog is forked before execve is tried, so one exists even for this failed start. The
    // sweep below checks that it ends too.
    auto child = spawn_guarded({.program = "/nonexistent/fennu-nothing"});
    ASSERT_FALSE(child);
    EXPECT_EQ(child.error().os_error(), ENOENT);
    auto [reaped, left] = reap_descendants(1000ms);
    EXPECT_FALSE(left);
}

TEST(WatchdogTest, DescriptorSweepIsClamped) {
    // 100 is raised to 256 and gives 255, 4096 is in range and gives 4095, and an unlimited value
    // is cut to 65,536 and gives 65,535.
    EXPECT_EQ(detail::highest_descriptor(100), 255);
    EXPECT_EQ(detail::highest_descriptor(4096), 4095);
    EXPECT_EQ(detail::highest_descriptor(RLIM_INFINITY), 65'535);
}

TEST(WatchdogTest, LifeLineDropKillsOnlyAHelperThatIsStillItsParent) {
    // The watchdog runs in a forked process whose parent is this test, not the "helper" it is
    // told about: a dead helper's pid may have been reused, so it must send nothing.
    auto bystander = spawn_guarded({.program = FENNU_SPAWN_PROBE, .args = {"sleep"}});
    ASSERT_TRUE(bystander);
    int life[2], helper[2];
    ASSERT_EQ(::pipe(life), 0);
    // The write end stays open here until the watchdog has ended, so only the life line can wake
    // it and the parent check is reached.
    ASSERT_EQ(::pipe(helper), 0);
    const pid_t watchdog = ::fork();
    ASSERT_GE(watchdog, 0);
    if (watchdog == 0) detail::run_watchdog(life[0], 1023, helper[0], bystander->pid);
    ::close(life[0]);
    ::close(life[1]);  // the life line drops
    int status = 0;
    ASSERT_EQ(::waitpid(watchdog, &status, 0), watchdog);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    ::close(helper[0]);
    ::close(helper[1]);
    EXPECT_EQ(::waitpid(bystander->pid, &status, WNOHANG), 0) << "the bystander was killed";
    ASSERT_TRUE(kill_helper(*bystander));
    ASSERT_TRUE(wait_helper(*bystander));
}

TEST(ChildExitTest, ReadsTheWaitStatus) {
    // An exit code sits in bits 8 to 15 with the low seven bits zero: 3 << 8 is 768, which decodes
    // to 3.
    EXPECT_EQ(ChildExit::from_wait_status(3 << 8), ChildExit::code(3));
    EXPECT_EQ(ChildExit::from_wait_status(0), ChildExit::code(0));
    EXPECT_EQ(ChildExit::from_wait_status(SIGKILL), ChildExit::signal());
    // 0x80 is the core dump flag. The 0x7f mask drops it and the signal number remains, so this
    // still counts as a signal.
    EXPECT_EQ(ChildExit::from_wait_status(SIGSEGV | 0x80), ChildExit::signal());
    EXPECT_EQ(ChildExit::code(64).fmt(), "exit code 64");
}

}  // namespace
}  // namespace fennu::spawn
