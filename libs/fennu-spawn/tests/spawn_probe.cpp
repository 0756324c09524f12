// A child and a parent for the spawn guard's tests; the mode is the first argument.
//   report      reads standard input to its end, then prints what it inherited
//   sleep       sleeps until killed
//   exit N      exits with N
//   hold N      starts N sleeping children through the guard, prints their pids, then sleeps
//   quit        starts one, quits the guard, and prints what became of it and of a new spawn

#include <dirent.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "fennu/spawn/guard.hpp"

extern char** environ;

namespace {

[[noreturn]] void sleep_forever() {
    for (;;) ::sleep(60);
}

int report() {
    char buffer[256];
    while (::read(0, buffer, sizeof buffer) > 0) {
    }
    int env = 0;
    for (char** e = environ; *e != nullptr; ++e) ++env;
    std::printf("env %d\n", env);
    std::string fds;
    if (DIR* dir = ::opendir("/proc/self/fd")) {
        const int own = ::dirfd(dir);
        while (const dirent* entry = ::readdir(dir)) {
            if (entry->d_name[0] == '.') continue;
            if (std::atoi(entry->d_name) == own) continue;
            if (!fds.empty()) fds += ' ';
            fds += entry->d_name;
        }
        ::closedir(dir);
    }
    std::printf("fds %s\n", fds.c_str());
    char target[256] = {};
    if (::readlink("/proc/self/fd/2", target, sizeof target - 1) < 0) target[0] = '\0';
    std::printf("stderr %s\n", target);
    char pipe_target[256] = {};
    if (::readlink("/proc/self/fd/3", pipe_target, sizeof pipe_target - 1) < 0)
        pipe_target[0] = '\0';
    std::printf("fd3 %.5s\n", pipe_target);
    errno = 0;
    std::printf("nice %d\n", ::getpriority(PRIO_PROCESS, 0));
    struct sigaction current = {};
    ::sigaction(SIGPIPE, nullptr, &current);
    std::printf("sigpipe %s\n", current.sa_handler == SIG_DFL ? "default" : "changed");
    sigset_t mask;
    ::sigprocmask(SIG_SETMASK, nullptr, &mask);
    std::printf("blocked %s\n",
                sigismember(&mask, SIGTERM) || sigismember(&mask, SIGUSR1) ? "some" : "none");
    return 0;
}

fennu::spawn::SpawnRequest sleeper(const char* self) {
    return {.program = self, .args = {"sleep"}};
}

int hold(const char* self, int count) {
    for (int i = 0; i < count; ++i) {
        auto child = fennu::spawn::spawn_guarded(sleeper(self));
        if (!child) return 1;
        std::printf("%d\n", child->pid);
    }
    std::fflush(stdout);
    sleep_forever();
}

int quit(const char* self) {
    auto child = fennu::spawn::spawn_guarded(sleeper(self));
    if (!child) return 1;
    fennu::spawn::quit_helpers();
    auto ended = fennu::spawn::wait_helper(*child);
    std::printf("%s\n", ended ? ended->fmt().c_str() : "wait failed");
    auto refused = fennu::spawn::spawn_guarded({.program = self, .args = {"exit", "0"}});
    std::printf("%s\n", refused ? "started" : refused.error().message().c_str());
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    const std::string_view mode = argc > 1 ? argv[1] : "";
    if (mode == "report") return report();
    if (mode == "sleep") sleep_forever();
    if (mode == "exit" && argc > 2) return std::atoi(argv[2]);
    if (mode == "hold" && argc > 2) return hold(argv[0], std::atoi(argv[2]));
    if (mode == "quit") return quit(argv[0]);
    return 64;
}
