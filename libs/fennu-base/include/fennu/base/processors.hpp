#pragma once
// How many threads a model program (llama-server, whisper-cli) gets on this machine.

#include <filesystem>
#include <optional>

namespace fennu::base {

// Their CPU code waits for all of its threads at every step, so one more thread than there are
// free processors slows an answer or a transcript tens of times on a busy desktop (a thread per
// processor wrote 1 token/s beside four busy processors of eight; half of them, 220 tokens/s).
// Half the processors leaves room for the rest of the desktop: 1 to 8, and 4 when the count is
// unknown (0 or negative).
unsigned model_program_threads(long processors);

// The same for the processors this process may use (usable_processors).
unsigned model_program_threads();

// The processors this process may run on: the online count, narrowed by its affinity mask and by
// the CPU quota of its control group (rounded up); 0 when not even the online count is known.
// A session limited to 2 of 16 processors counts 2, not 16.
long usable_processors();

// The tightest CPU quota on the way from the process's control group up to the root, in
// processors (quota over period), read from a cgroup v2 "cpu.max" or v1 "cpu.cfs_quota_us" and
// "cpu.cfs_period_us"; nothing when no level sets one. `proc_cgroup` is "/proc/self/cgroup",
// `cgroup_root` the cgroup mount ("/sys/fs/cgroup"); tests give folders of their own.
std::optional<double> cgroup_cpu_quota(const std::filesystem::path& proc_cgroup,
                                       const std::filesystem::path& cgroup_root);

}  // namespace fennu::base
