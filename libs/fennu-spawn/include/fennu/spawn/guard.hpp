#pragma once
// The one way to start, stop and reap a child process. Every child gets a watchdog that kills it
// with SIGKILL as soon as the application's life line drops: when the application quits or dies.

#include <sys/types.h>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "fennu/base/unique_fd.hpp"
#include "fennu/spawn/error.hpp"

namespace fennu::spawn {

struct SpawnRequest {
    std::filesystem::path program = {};
    std::vector<std::string> args = {};  // argv[1..], in this order
    bool stdin_piped = false;            // else the null device
    bool stdout_piped = false;           // else the null device
    bool background = false;             // nice value 10 right after the start
};

// How a reaped child ended.
class ChildExit {
  public:
    enum class Kind { Code, Signal };

    static ChildExit code(int32_t value) { return ChildExit(Kind::Code, value); }
    static ChildExit signal() { return ChildExit(Kind::Signal, 0); }
    static ChildExit from_wait_status(int status);

    Kind kind() const { return kind_; }
    // Only meaningful for Code.
    int32_t exit_code() const { return code_; }
    // "exit code 3" or "killed by a signal".
    std::string fmt() const;

    bool operator==(const ChildExit&) const = default;

  private:
    ChildExit(Kind kind, int32_t code) : kind_(kind), code_(code) {}
    Kind kind_;
    int32_t code_;
};

// Owned by the caller. Dropping it closes the pipe ends it still holds; it neither kills nor
// reaps the child.
struct GuardedChild {
    pid_t pid = -1;
    base::UniqueFd stdin_write;  // empty unless piped (and not yet taken)
    base::UniqueFd stdout_read;  // empty unless piped (and not yet taken)
    std::optional<int> status;   // the wait status once reaped
};

// Empty environment, standard error on the null device, every inherited descriptor closed and
// every signal reset in the child. Errors: an OS error, a poisoned life line, or Quitting once
// quit_helpers ran.
[[nodiscard]] std::expected<GuardedChild, SpawnError> spawn_guarded(const SpawnRequest& request);

// Refuses every later spawn and drops the life line, so every watchdog kills its child. Called
// once by the application's exit handling.
void quit_helpers();

// Whether quit_helpers ran: a helper that dies from then on may have been ended by it.
bool helpers_quitting();

// SIGKILL, unless the child was already reaped.
[[nodiscard]] std::expected<void, SpawnError> kill_helper(GuardedChild& child);

// Closes the child's standard input, then reaps it (once; later calls give the cached result).
[[nodiscard]] std::expected<ChildExit, SpawnError> wait_helper(GuardedChild& child);

}  // namespace fennu::spawn
