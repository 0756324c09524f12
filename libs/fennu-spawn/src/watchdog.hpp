#pragma once
// The parts of the guard that run in forked processes, apart so that tests can reach them.

#include <sys/resource.h>
#include <sys/types.h>

namespace fennu::spawn::detail {

// The highest descriptor a watchdog closes when the descriptor sweep cannot be done in one call:
// the soft limit clamped to 256..65,536, minus one.
int highest_descriptor(rlim_t soft_limit);
// The same from the process's own limit; 1023 when it cannot be read.
int highest_descriptor();

// Runs in the watchdog process and never returns. `life` is the life line's read end, `helper`
// the read end of the pipe whose write end the helper holds, `helper_pid` the watchdog's parent.
[[noreturn]] void run_watchdog(int life, int max_fd, int helper, pid_t helper_pid);

}  // namespace fennu::spawn::detail
