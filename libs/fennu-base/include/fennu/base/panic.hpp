#pragma once
// A panic: a fatal internal failure of one thread (a broken invariant, an error nothing can
// recover from). `panic` runs the process-wide panic hook on the failing thread, then throws
// Panic, which the thread's boundary catches: that thread's work ends there.

#include <exception>
#include <functional>
#include <optional>
#include <source_location>
#include <string>
#include <string_view>

namespace fennu::base {

struct PanicInfo {
    std::string_view message;
    std::source_location location;
};

using PanicHook = std::function<void(const PanicInfo&)>;

class Panic final : public std::exception {
  public:
    Panic(std::string message, std::source_location location)
        : message_(std::move(message)), location_(location) {}
    const char* what() const noexcept override { return message_.c_str(); }
    const std::source_location& location() const { return location_; }

  private:
    std::string message_;
    std::source_location location_;
};

// Replaces the hook; gives the one installed before (at first the standard report), which a new
// hook calls on when it is done.
PanicHook set_panic_hook(PanicHook hook);

// The standard report on standard error: "thread '<name>' panicked at <file>:<line>:" and the
// message.
void standard_panic_report(const PanicInfo& info);

[[noreturn]] void panic(std::string message,
                        std::source_location where = std::source_location::current());

// What a thread's boundary does with a failure that ended a piece of work there: an exception
// other than Panic (whose hook ran when it was raised) goes to the failure hook with its message
// and the boundary's place. No hook is installed at first.
using FailureHook = std::function<void(std::string_view message, std::source_location boundary)>;
FailureHook set_failure_hook(FailureHook hook);
// Never throws, also when the hook does.
void report_failure(std::exception_ptr failure,
                    std::source_location boundary = std::source_location::current());

// The calling thread's name: "main" for the process's first thread, none when it has no name of
// its own.
std::optional<std::string> current_thread_name();

}  // namespace fennu::base
