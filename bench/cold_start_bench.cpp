// Cold start of fennu-desktop: from just before its process is spawned to the first paint of
// content in its main window (the engine's paint timing), read from the "main page drawn" line of
// its log. The reference is a bare WebKitGTK window loading the same page (webview_reference),
// timed the same way. One unmeasured start makes the library first; each measured start opens it.
// Needs a display, a D-Bus session and a Secret Service, so it runs through its script:
//   ninja -C build-rel fennu_bench_cold_start && bench/cold_start.sh build-rel
#include <benchmark/benchmark.h>

#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::system_clock;
using namespace std::chrono_literals;

constexpr auto kDeadline = 60s;

fs::path home() {
    static const fs::path dir = [] {
        const fs::path d =
            fs::temp_directory_path() / ("fennu-bench-start-" + std::to_string(::getpid()));
        fs::create_directories(d / "run");
        fs::permissions(d, fs::perms::owner_all);
        fs::permissions(d / "run", fs::perms::owner_all);
        return d;
    }();
    return dir;
}

fs::path log_path() {
    return home() / "state" / "fennu" / "logs" / "fennu.log";
}

std::vector<std::string> environment() {
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) {
        const std::string entry(*e);
        if (!entry.starts_with("HOME=") && !entry.starts_with("XDG_")) env.push_back(entry);
    }
    const fs::path h = home();
    env.push_back("HOME=" + h.string());
    env.push_back("XDG_DATA_HOME=" + (h / "data").string());
    env.push_back("XDG_CONFIG_HOME=" + (h / "config").string());
    env.push_back("XDG_CACHE_HOME=" + (h / "cache").string());
    env.push_back("XDG_STATE_HOME=" + (h / "state").string());
    env.push_back("XDG_RUNTIME_DIR=" + (h / "run").string());
    return env;
}

pid_t start(const std::string& program, posix_spawn_file_actions_t* actions) {
    std::vector<std::string> env = environment();
    std::vector<char*> envp;
    for (std::string& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::string arg0 = program;
    char* argv[] = {arg0.data(), nullptr};
    pid_t pid = -1;
    if (::posix_spawn(&pid, program.c_str(), actions, nullptr, argv, envp.data()) != 0) return -1;
    return pid;
}

void stop(pid_t pid) {
    ::kill(pid, SIGTERM);
    int status = 0;
    ::waitpid(pid, &status, 0);
}

std::vector<std::string> drawn_lines() {
    std::ifstream in(log_path());
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);)
        if (line.find(": main page drawn at=") != std::string::npos) lines.push_back(line);
    return lines;
}

Clock::time_point from_epoch_ms(long long ms) {
    return Clock::time_point(std::chrono::milliseconds(ms));
}

// The paint time the line carries.
std::optional<Clock::time_point> line_time(const std::string& line) {
    const auto at = line.rfind("at=");
    if (at == std::string::npos) return std::nullopt;
    return from_epoch_ms(std::stoll(line.substr(at + 3)));
}

// One start of the application to its first drawn page; none when it never drew.
std::optional<Clock::duration> app_start() {
    const std::size_t before = drawn_lines().size();
    const auto started = Clock::now();
    const pid_t pid = start(FENNU_DESKTOP_EXE, nullptr);
    if (pid < 0) return std::nullopt;
    std::optional<Clock::duration> took;
    while (Clock::now() - started < kDeadline) {
        const auto lines = drawn_lines();
        if (lines.size() > before) {
            if (auto drawn = line_time(lines.back())) took = *drawn - started;
            break;
        }
        std::this_thread::sleep_for(2ms);
    }
    stop(pid);
    return took;
}

// One start of the bare window, which prints the time of its first drawn page.
std::optional<Clock::duration> reference_start() {
    int out[2];
    if (::pipe(out) != 0) return std::nullopt;
    posix_spawn_file_actions_t actions;
    ::posix_spawn_file_actions_init(&actions);
    ::posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    ::posix_spawn_file_actions_addclose(&actions, out[0]);
    const auto started = Clock::now();
    const pid_t pid = start(FENNU_REFERENCE_EXE, &actions);
    ::posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    if (pid < 0) {
        ::close(out[0]);
        return std::nullopt;
    }
    std::string text;
    char c = 0;
    pollfd readable{out[0], POLLIN, 0};
    while (::poll(&readable, 1, static_cast<int>(kDeadline / 1ms)) == 1 &&
           ::read(out[0], &c, 1) == 1 && c != '\n')
        text += c;
    ::close(out[0]);
    stop(pid);
    if (text.empty()) return std::nullopt;
    return from_epoch_ms(std::stoll(text)) - started;
}

template <auto Start>
void measure(benchmark::State& state) {
    for (auto _ : state) {
        auto took = Start();
        if (!took) {
            state.SkipWithError("no page was drawn");
            break;
        }
        state.SetIterationTime(std::chrono::duration<double>(*took).count());
    }
}

void BM_ColdStartApplication(benchmark::State& state) {
    static const bool made = app_start().has_value();  // the first start makes the library
    if (!made) {
        state.SkipWithError("the application never drew its page");
        return;
    }
    measure<app_start>(state);
}

void BM_ColdStartBareWebView(benchmark::State& state) {
    measure<reference_start>(state);
}

BENCHMARK(BM_ColdStartApplication)->UseManualTime()->Iterations(7)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ColdStartBareWebView)->UseManualTime()->Iterations(7)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    if (!std::getenv("DISPLAY")) {
        std::fputs("no display: run through bench/cold_start.sh\n", stderr);
        return 1;
    }
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    std::error_code ignored;
    fs::remove_all(home(), ignored);
    return 0;
}
