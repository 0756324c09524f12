/*
 * Reports panics and failures through two replaceable hooks. A panic calls its hook first and then
 * throws Panic, so the report is made before the stack unwinds. A boundary that catches an
 * exception passes it to report_failure, which leaves out a Panic because that was already
 * reported. Both hook slots share one mutex, held while a hook is copied or swapped but not while
 * it runs.
 */
#include "fennu/base/panic.hpp"

#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdio>
#include <mutex>

namespace fennu::base {

namespace {

// Built on first use, so hooks can be set or called from another file's static initialisers.
std::mutex& hook_mutex() {
    static std::mutex m;
    return m;
}

PanicHook& hook_slot() {
    static PanicHook hook = standard_panic_report;
    return hook;
}

FailureHook& failure_slot() {
    static FailureHook hook;
    return hook;
}

// The name the process gave its threads by default: the executable's own.
std::string process_name() {
    char name[16] = {};
    FILE* comm = std::fopen("/proc/self/comm", "re");
    if (!comm) return {};
    // At most 15 characters, the longest thread name Linux keeps. A shorter name arrives with its
    // newline, which is stripped below.
    const std::size_t n = std::fread(name, 1, sizeof name - 1, comm);
    std::fclose(comm);
    std::string text(name, n);
    while (!text.empty() && text.back() == '\n') text.pop_back();
    return text;
}

}  // namespace

PanicHook set_panic_hook(PanicHook hook) {
    std::lock_guard lock(hook_mutex());
    PanicHook previous = std::move(hook_slot());
    hook_slot() = std::move(hook);
    return previous;
}

void standard_panic_report(const PanicInfo& info) {
    const std::string thread = current_thread_name().value_or("<unnamed>");
    std::fprintf(stderr, "thread '%s' panicked at %s:%u:\n%.*s\n", thread.c_str(),
                 info.location.file_name(), static_cast<unsigned>(info.location.line()),
                 static_cast<int>(info.message.size()), info.message.data());
}

FailureHook set_failure_hook(FailureHook hook) {
    std::lock_guard lock(hook_mutex());
    FailureHook previous = std::move(failure_slot());
    failure_slot() = std::move(hook);
    return previous;
}

void report_failure(std::exception_ptr failure, std::source_location boundary) {
    // A null pointer means no exception was being handled.
    if (!failure) return;
    try {
        FailureHook hook;
        {
            std::lock_guard lock(hook_mutex());
            // Copied so the hook runs unlocked: it may call set_failure_hook without deadlock.
            hook = failure_slot();
        }
        if (!hook) return;
        std::string message;
        try {
            std::rethrow_exception(failure);
        } catch (const Panic&) {
            return;
        } catch (const std::exception& e) {
            message = e.what();
        } catch (...) {
        }
        // For an exception not derived from std::exception the message is empty, and the hook
        // still learns the boundary.
        hook(message, boundary);
    } catch (...) {
        // A boundary goes on with its next piece of work whatever the report did.
    }
}

void panic(std::string message, std::source_location where) {
    PanicHook hook;
    {
        std::lock_guard lock(hook_mutex());
        hook = hook_slot();
    }
    // The hook sees the message before it is moved into the exception. A hook that throws replaces
    // the Panic with its own exception.
    if (hook) hook(PanicInfo{message, where});
    throw Panic(std::move(message), where);
}

std::optional<std::string> current_thread_name() {
    // On Linux the main thread's id equals the process id. Its kernel name is the executable's, so
    // without this test it would count as unnamed.
    if (::syscall(SYS_gettid) == ::getpid()) return "main";
    char name[16] = {};
    if (pthread_getname_np(pthread_self(), name, sizeof name) != 0) return std::nullopt;
    // A thread nobody named carries the executable's name.
    if (name[0] == '\0' || name == process_name()) return std::nullopt;
    return std::string(name);
}

}  // namespace fennu::base
