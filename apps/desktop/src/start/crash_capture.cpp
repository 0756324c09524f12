// The fatal-failure hooks: a panic, std::terminate and the fatal signals each leave one report
// through crash_reports(), then go on to what was installed before them.

#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <csignal>
#include <cstring>
#include <ctime>
#include <exception>
#include <mutex>

#include "fennu/base/panic.hpp"
#include "start/crash_reports.hpp"

namespace fennu::desktop::app {

namespace {

// Set by a hook that has reported this failure, so the abort it ends in adds no second report.
std::atomic<bool> g_fatal_reported{false};
thread_local bool t_panic_reported = false;

std::terminate_handler g_previous_terminate = nullptr;

// What a signal handler writes: the report of a fatal signal, made in advance, with three gaps
// (the time, the signal's name and the thread's name) in the order the text has them. Two slots,
// so one is made while the other may be in use.
enum class Gap : uint8_t { time, value, thread };
struct SignalReport {
    bool ready = false;
    std::array<char, 1024> folder{};
    std::array<char, 33> event_id{};
    std::array<std::array<char, 1024>, 4> pieces{};  // text before, between and after the gaps
    std::array<Gap, 3> gaps{};
};
std::array<SignalReport, 2> g_signal_reports;
std::atomic<int> g_signal_slot{0};
std::mutex g_prepare_mutex;

constexpr std::array<int, 5> kFatalSignals = {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT};
std::array<struct sigaction, 5> g_previous_actions{};

const char* signal_name(int sig) {
    switch (sig) {
        case SIGSEGV:
            return "SIGSEGV";
        case SIGBUS:
            return "SIGBUS";
        case SIGILL:
            return "SIGILL";
        case SIGFPE:
            return "SIGFPE";
        case SIGABRT:
            return "SIGABRT";
        default:
            return "signal";
    }
}

template <std::size_t N>
bool copy_into(std::array<char, N>& to, std::string_view from) {
    if (from.size() >= N) return false;
    std::memcpy(to.data(), from.data(), from.size());
    to[from.size()] = '\0';
    return true;
}

// Async-signal-safe pieces.
void put(int fd, const char* text) {
    std::size_t left = std::strlen(text);
    while (left > 0) {
        const ssize_t n = ::write(fd, text, left);
        if (n <= 0) return;
        text += n;
        left -= static_cast<std::size_t>(n);
    }
}

void append(char* to, std::size_t size, const char* from) {
    std::size_t at = std::strlen(to);
    while (*from && at + 1 < size) to[at++] = *from++;
    to[at] = '\0';
}

void decimal(char* out, long long value) {
    char digits[24];
    int n = 0;
    if (value < 0) value = 0;
    do {
        digits[n++] = static_cast<char>('0' + value % 10);
        value /= 10;
    } while (value > 0 && n < 23);
    for (int i = 0; i < n; ++i) out[i] = digits[n - 1 - i];
    out[n] = '\0';
}

void on_fatal_signal(int sig) {
    const SignalReport& report = g_signal_reports[g_signal_slot.load()];
    if (report.ready && !g_fatal_reported.exchange(true)) {
        timespec now{};
        ::clock_gettime(CLOCK_REALTIME, &now);
        char seconds[24];
        decimal(seconds, now.tv_sec);
        char thread[17] = "main";
        if (::syscall(SYS_gettid) != ::getpid()) {
            char name[17] = {};
            ::prctl(PR_GET_NAME, name, 0, 0, 0);
            thread[0] = '\0';
            for (int i = 0; name[i] && i < 16; ++i) {
                const char c = name[i];
                const bool plain = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') ||
                                   (c >= 'A' && c <= 'Z') || c == '-' || c == '_' || c == '.';
                thread[i] = plain ? c : '_';
                thread[i + 1] = '\0';
            }
        }
        char path[1200] = {};
        append(path, sizeof path, report.folder.data());
        append(path, sizeof path, "/");
        append(path, sizeof path, seconds);
        append(path, sizeof path, "-");
        append(path, sizeof path, report.event_id.data());
        append(path, sizeof path, ".json");
        char written[1210] = {};
        append(written, sizeof written, path);
        append(written, sizeof written, ".new");
        const int fd = ::open(written, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (fd >= 0) {
            for (std::size_t i = 0; i < report.gaps.size(); ++i) {
                put(fd, report.pieces[i].data());
                switch (report.gaps[i]) {
                    case Gap::time:
                        put(fd, seconds);
                        break;
                    case Gap::value:
                        put(fd, signal_name(sig));
                        break;
                    case Gap::thread:
                        put(fd, thread);
                        break;
                }
            }
            put(fd, report.pieces[3].data());
            ::fsync(fd);
            ::close(fd);
            ::rename(written, path);
        }
    }
    for (std::size_t i = 0; i < kFatalSignals.size(); ++i)
        if (kFatalSignals[i] == sig) ::sigaction(sig, &g_previous_actions[i], nullptr);
    ::raise(sig);
}

void on_terminate() {
    bool panic = false;
    std::string message;
    if (auto current = std::current_exception()) {
        try {
            std::rethrow_exception(current);
        } catch (const base::Panic& p) {
            panic = true;
        } catch (const std::exception& e) {
            message = e.what();
        } catch (...) {
        }
    }
    // A panic that escaped its thread was reported when it was raised.
    if (!(panic && t_panic_reported) && !g_fatal_reported.exchange(true))
        crash_reports().record_fatal("terminate", message, std::nullopt);
    g_fatal_reported.store(true);
    if (g_previous_terminate) g_previous_terminate();
    std::abort();
}

}  // namespace

void prepare_signal_report() {
    std::lock_guard lock(g_prepare_mutex);
    const int next = 1 - g_signal_slot.load();
    SignalReport& report = g_signal_reports[next];
    report.ready = false;
    const auto folder = crash_reports().folder();
    if (crash_reports().on() && folder) {
        std::error_code ec;
        std::filesystem::create_directories(*folder, ec);
        CrashEvent event = crash_event("signal", "@@value@@", nlohmann::json::array(),
                                       std::string("@@thread@@"), "fatal");
        event["timestamp"] = 0;
        const std::string text = event.dump(2);
        const std::string id = event["event_id"].get<std::string>();
        struct Found {
            std::size_t at;
            std::size_t length;
            Gap gap;
        };
        constexpr std::string_view kTime = "\"timestamp\": ";
        std::size_t time_at = text.find(std::string(kTime) + "0");
        if (time_at != std::string::npos) time_at += kTime.size();
        std::array<Found, 3> found = {Found{time_at, 1, Gap::time},
                                      Found{text.find("@@value@@"), 9, Gap::value},
                                      Found{text.find("@@thread@@"), 10, Gap::thread}};
        std::sort(found.begin(), found.end(),
                  [](const Found& a, const Found& b) { return a.at < b.at; });
        bool fits = copy_into(report.folder, folder->string()) && copy_into(report.event_id, id);
        std::size_t from = 0;
        for (std::size_t i = 0; i < found.size() && fits; ++i) {
            fits = found[i].at != std::string::npos && found[i].at >= from &&
                   copy_into(report.pieces[i],
                             std::string_view(text).substr(from, found[i].at - from));
            report.gaps[i] = found[i].gap;
            from = found[i].at + found[i].length;
        }
        report.ready = fits && copy_into(report.pieces[3], std::string_view(text).substr(from));
    }
    g_signal_slot.store(next);
}

void install_crash_capture() {
    prepare_signal_report();
    // Once: a second install would chain the hooks to themselves.
    static std::once_flag installed;
    std::call_once(installed, [] {
        base::PanicHook previous = base::set_panic_hook(nullptr);
        base::set_panic_hook([previous = std::move(previous)](const base::PanicInfo& info) {
            crash_reports().record_fatal("panic", info.message, info.location);
            t_panic_reported = true;
            if (previous) previous(info);
        });
        // An exception that ended a task, a command or a request is reported like a panic at the
        // boundary that caught it.
        base::set_failure_hook([](std::string_view message, std::source_location boundary) {
            crash_reports().record_fatal("panic", message, boundary);
        });
        g_previous_terminate = std::set_terminate(on_terminate);
        for (std::size_t i = 0; i < kFatalSignals.size(); ++i) {
            struct sigaction action {};
            action.sa_handler = on_fatal_signal;
            sigemptyset(&action.sa_mask);
            action.sa_flags = SA_ONSTACK;
            ::sigaction(kFatalSignals[i], &action, &g_previous_actions[i]);
        }
    });
}

}  // namespace fennu::desktop::app
