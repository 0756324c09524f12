#include "fennu/spawn/guard.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <csignal>
#include <mutex>
#include <tuple>

#include "fennu/base/poison.hpp"
#include "fennu/base/strcat.hpp"
#include "fennu/base/try.hpp"
#include "watchdog.hpp"

namespace fennu::spawn {
namespace {

using base::IoError;
using base::UniqueFd;

struct GuardState {
    int life_read = -1;
    int life_write = -1;
    pid_t owner = -1;  // the process that made the life line
    bool quitting = false;
};

base::PoisonableMutex<GuardState>& guard() {
    static base::PoisonableMutex<GuardState> instance;
    return instance;
}

// A writer into a child whose reader went away must see EPIPE, not die.
void ignore_sigpipe_once() {
    static std::once_flag once;
    std::call_once(once, [] { ::signal(SIGPIPE, SIG_IGN); });
}

// Keeps new descriptors off 0..2, so that the child's dup2 onto its standard streams never
// overwrites one it still needs.
std::expected<UniqueFd, IoError> above_standard(int fd) {
    if (fd > 2) return UniqueFd(fd);
    const int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
    const int err = errno;
    ::close(fd);
    if (moved < 0) return std::unexpected(IoError::from_errno(err));
    return UniqueFd(moved);
}

std::expected<std::pair<UniqueFd, UniqueFd>, IoError> cloexec_pipe() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return std::unexpected(IoError::from_errno(errno));
    auto read_end = above_standard(fds[0]);
    auto write_end = above_standard(fds[1]);
    if (!read_end) return std::unexpected(read_end.error());
    if (!write_end) return std::unexpected(write_end.error());
    return std::pair{std::move(*read_end), std::move(*write_end)};
}

// Everything the forked child needs, prepared before the fork: it may not allocate.
struct ChildPlan {
    const char* program;
    char* const* argv;
    char* const* envp;
    int stdin_fd;
    int stdout_fd;
    int null_fd;
    int life_read;
    int max_fd;
    int report_fd;  // close-on-exec; an errno written here means the start failed
};

[[noreturn]] void report_and_exit(int report_fd, int err) {
    const ssize_t ignored = ::write(report_fd, &err, sizeof err);
    (void)ignored;
    ::_exit(127);
}

void close_all_except(int keep_a, int keep_b, int max_fd) {
    const int lo = std::min(keep_a, keep_b);
    const int hi = std::max(keep_a, keep_b);
    bool swept = true;
    if (lo > 0 && ::close_range(0, static_cast<unsigned>(lo - 1), 0) != 0) swept = false;
    if (swept && hi > lo + 1 &&
        ::close_range(static_cast<unsigned>(lo + 1), static_cast<unsigned>(hi - 1), 0) != 0)
        swept = false;
    if (swept && ::close_range(static_cast<unsigned>(hi + 1), ~0U, 0) != 0) swept = false;
    if (swept) return;
    for (int fd = 0; fd <= max_fd; ++fd)
        if (fd != keep_a && fd != keep_b) ::close(fd);
}

// Runs between fork and exec: async-signal-safe calls only.
[[noreturn]] void exec_child(const ChildPlan& plan) {
    // Above 3, where the watchdog's pipe goes.
    const int report = ::fcntl(plan.report_fd, F_DUPFD_CLOEXEC, 4);
    if (report < 0) report_and_exit(plan.report_fd, errno);

    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    struct sigaction dfl = {};
    dfl.sa_handler = SIG_DFL;
    sigemptyset(&dfl.sa_mask);
    for (int sig = 1; sig < NSIG; ++sig) ::sigaction(sig, &dfl, nullptr);  // some refuse: fine

    // Copies above 3 first, so the dup2 calls below can never clobber a source.
    const int in = ::fcntl(plan.stdin_fd, F_DUPFD_CLOEXEC, 4);
    const int out = ::fcntl(plan.stdout_fd, F_DUPFD_CLOEXEC, 4);
    const int null_fd = ::fcntl(plan.null_fd, F_DUPFD_CLOEXEC, 4);
    if (in < 0 || out < 0 || null_fd < 0) report_and_exit(report, errno);
    if (::dup2(in, 0) < 0 || ::dup2(out, 1) < 0 || ::dup2(null_fd, 2) < 0)
        report_and_exit(report, errno);

    // The watchdog hook. The helper pipe's write end stays open across exec, so it closes
    // exactly when this process ends.
    int helper_pipe[2];
    if (::pipe(helper_pipe) != 0) report_and_exit(report, errno);
    if (::fcntl(helper_pipe[0], F_SETFD, FD_CLOEXEC) != 0) report_and_exit(report, errno);
    const pid_t self = ::getpid();
    const pid_t watchdog = ::fork();
    if (watchdog < 0) report_and_exit(report, errno);
    if (watchdog == 0) detail::run_watchdog(plan.life_read, plan.max_fd, helper_pipe[0], self);
    ::close(helper_pipe[0]);

    // The program sees its three standard streams and the watchdog's pipe as descriptor 3;
    // nothing else it might have inherited survives.
    if (helper_pipe[1] != 3 && ::dup2(helper_pipe[1], 3) < 0) report_and_exit(report, errno);
    bool swept = ::close_range(4, static_cast<unsigned>(report - 1), 0) == 0 &&
                 ::close_range(static_cast<unsigned>(report + 1), ~0U, 0) == 0;
    if (!swept)
        for (int fd = 4; fd <= plan.max_fd; ++fd)
            if (fd != report) ::close(fd);

    ::execve(plan.program, plan.argv, plan.envp);
    report_and_exit(report, errno);
}

}  // namespace

namespace detail {

int highest_descriptor(rlim_t soft_limit) {
    const rlim_t clamped = std::clamp<rlim_t>(soft_limit, 256, 65'536);
    return static_cast<int>(clamped) - 1;
}

int highest_descriptor() {
    struct rlimit limit = {};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return 1023;
    return highest_descriptor(limit.rlim_cur);
}

void run_watchdog(int life, int max_fd, int helper, pid_t helper_pid) {
    // Keeps no pipe of the helper or of the application open: only the two it watches.
    close_all_except(life, helper, max_fd);
    struct pollfd fds[2] = {{life, POLLIN, 0}, {helper, POLLIN, 0}};
    for (;;) {
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            break;
        }
        if (fds[1].revents != 0) break;  // the helper ended by itself
        if (fds[0].revents != 0) {
            // Still our parent means still alive: a dead helper's pid may belong to another.
            if (::getppid() == helper_pid) ::kill(helper_pid, SIGKILL);
            break;
        }
    }
    ::_exit(0);
}

}  // namespace detail

ChildExit ChildExit::from_wait_status(int status) {
    if ((status & 0x7f) == 0) return code((status >> 8) & 0xff);
    return signal();
}

std::string SpawnError::message() const {
    switch (kind_) {
        case Kind::Os:
            return os_.message;
        case Kind::LifeLinePoisoned:
            return "life line poisoned";
        case Kind::Quitting:
            return "Fennu is quitting: no new helpers";
    }
    return os_.message;
}

std::string ChildExit::fmt() const {
    if (kind_ == Kind::Code) return base::cat("exit code ", code_);
    return "killed by a signal";
}

std::expected<GuardedChild, SpawnError> spawn_guarded(const SpawnRequest& request) {
    ignore_sigpipe_once();
    int life_read = -1;
    int max_fd = 1023;
    {
        auto locked = guard().lock();
        if (!locked) return std::unexpected(SpawnError::Kind::LifeLinePoisoned);
        GuardState& state = **locked;
        if (state.quitting) return std::unexpected(SpawnError::Kind::Quitting);
        // A copy made by fork holds the line of the process it was copied from, which its own
        // quit could not drop: it makes its own.
        if (state.life_read == -1 || state.life_write == -1 || state.owner != ::getpid()) {
            auto life = FENNU_TRY(cloexec_pipe());
            if (state.life_read != -1) ::close(state.life_read);
            if (state.life_write != -1) ::close(state.life_write);
            state.life_read = life.first.release();
            state.life_write = life.second.release();
            state.owner = ::getpid();
        }
        life_read = state.life_read;
        max_fd = detail::highest_descriptor();
    }

    // Built before the fork: the child may not allocate.
    const std::string program = request.program.string();
    std::vector<std::string> arg_texts;
    arg_texts.reserve(request.args.size() + 1);
    arg_texts.push_back(program);
    for (const auto& arg : request.args) arg_texts.push_back(arg);
    std::vector<char*> argv;
    for (auto& arg : arg_texts) argv.push_back(arg.data());
    argv.push_back(nullptr);
    char* envp[] = {nullptr};

    const int null_raw = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    if (null_raw < 0) return std::unexpected(IoError::from_errno(errno));
    const UniqueFd null_fd = FENNU_TRY(above_standard(null_raw));

    UniqueFd child_in, parent_in, child_out, parent_out;
    if (request.stdin_piped) {
        std::tie(child_in, parent_in) = FENNU_TRY(cloexec_pipe());
    }
    if (request.stdout_piped) {
        std::tie(parent_out, child_out) = FENNU_TRY(cloexec_pipe());
    }
    auto [report_read, report_write] = FENNU_TRY(cloexec_pipe());

    const ChildPlan plan{
        .program = program.c_str(),
        .argv = argv.data(),
        .envp = envp,
        .stdin_fd = child_in ? child_in.get() : null_fd.get(),
        .stdout_fd = child_out ? child_out.get() : null_fd.get(),
        .null_fd = null_fd.get(),
        .life_read = life_read,
        .max_fd = max_fd,
        .report_fd = report_write.get(),
    };
    const pid_t pid = ::fork();
    if (pid < 0) return std::unexpected(IoError::from_errno(errno));
    if (pid == 0) exec_child(plan);

    child_in.reset();
    child_out.reset();
    report_write.reset();
    int child_errno = 0;
    ssize_t got;
    do {
        got = ::read(report_read.get(), &child_errno, sizeof child_errno);
    } while (got < 0 && errno == EINTR);
    if (got > 0) {
        int status = 0;
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        return std::unexpected(IoError::from_errno(got == sizeof child_errno ? child_errno : EIO));
    }

    if (request.background) ::setpriority(PRIO_PROCESS, static_cast<id_t>(pid), 10);
    GuardedChild child;
    child.pid = pid;
    child.stdin_write = std::move(parent_in);
    child.stdout_read = std::move(parent_out);
    return child;
}

void quit_helpers() {
    auto locked = guard().lock();
    if (!locked) return;
    GuardState& state = **locked;
    state.quitting = true;
    if (state.life_write != -1) {
        ::close(state.life_write);
        state.life_write = -1;
    }
}

bool helpers_quitting() {
    auto locked = guard().lock();
    return !locked || (**locked).quitting;
}

std::expected<void, SpawnError> kill_helper(GuardedChild& child) {
    if (child.status) return {};
    if (::kill(child.pid, SIGKILL) != 0) return std::unexpected(IoError::from_errno(errno));
    return {};
}

std::expected<ChildExit, SpawnError> wait_helper(GuardedChild& child) {
    child.stdin_write.reset();
    if (child.status) return ChildExit::from_wait_status(*child.status);
    int status = 0;
    while (::waitpid(child.pid, &status, 0) < 0) {
        if (errno != EINTR) return std::unexpected(IoError::from_errno(errno));
    }
    child.status = status;
    return ChildExit::from_wait_status(status);
}

}  // namespace fennu::spawn
