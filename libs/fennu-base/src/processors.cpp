/*
 * Works out how many processors this process may use and, from that, how many threads a model
 * program gets. The count starts from the processors online and is lowered by the affinity mask
 * and then by the cgroup CPU quota. Quotas are read from both cgroup layouts, and the smallest one
 * found wins. A file that is missing or does not parse counts as no limit, so the count goes on
 * without it.
 */
#include "fennu/base/processors.hpp"

#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace fennu::base {

namespace fs = std::filesystem;

namespace {

constexpr unsigned kMaxThreads = 8;
constexpr unsigned kUnknownThreads = 4;

std::optional<std::string> read_small(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::string text;
    std::getline(in, text);
    return text;
}

std::optional<long long> whole(std::string_view s) {
    while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.remove_suffix(1);
    long long v = 0;
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    // The entire text must be a number in range: "12x" and "max" both give nothing, and that is
    // how the v2 word for no limit drops out.
    if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
    return v;
}

std::optional<double> ratio(std::optional<long long> quota, std::optional<long long> period) {
    // Requiring positive values turns the v1 quota of -1 into no limit and rules out a division by
    // zero.
    if (!quota || !period || *quota <= 0 || *period <= 0) return std::nullopt;
    return static_cast<double>(*quota) / static_cast<double>(*period);
}

// "max 100000" (no limit) or "200000 100000".
std::optional<double> v2_limit(const fs::path& folder) {
    auto text = read_small(folder / "cpu.max");
    if (!text) return std::nullopt;
    const auto space = text->find(' ');
    if (space == std::string::npos) return std::nullopt;
    const std::string_view all(*text);
    // "200000 100000" gives 2.0 processors.
    return ratio(whole(all.substr(0, space)), whole(all.substr(space + 1)));
}

// A quota of -1 is no limit.
std::optional<double> v1_limit(const fs::path& folder) {
    auto quota = read_small(folder / "cpu.cfs_quota_us");
    auto period = read_small(folder / "cpu.cfs_period_us");
    if (!quota || !period) return std::nullopt;
    return ratio(whole(*quota), whole(*period));
}

// The tightest limit from `mount / group` up to `mount`. Inside a container the group may be
// shown as a path the container's mount does not have; its own root then holds the limit.
template <typename Limit>
std::optional<double> tightest(const fs::path& mount, const std::string& group, Limit limit) {
    std::optional<double> best;
    // The leading slash has to go, since joining an absolute path to the mount would discard the
    // mount.
    fs::path rel = fs::path(group).relative_path();
    for (;;) {
        // For the group "/a/b" this reads mount/a/b, then mount/a, then the mount itself. A
        // parent's limit binds its children too, so the smallest counts.
        if (auto l = limit(mount / rel); l && (!best || *l < *best)) best = l;
        // Tested after the read, so that the mount's own limit is included.
        if (rel.empty()) break;
        rel = rel.parent_path();
    }
    return best;
}

}  // namespace

unsigned model_program_threads(long processors) {
    if (processors <= 0) return kUnknownThreads;
    // Half the processors, kept between 1 and 8: 1 gives 1, 6 gives 3, 32 gives 8.
    return static_cast<unsigned>(std::clamp<long>(processors / 2, 1, kMaxThreads));
}

unsigned model_program_threads() {
    return model_program_threads(usable_processors());
}

std::optional<double> cgroup_cpu_quota(const fs::path& proc_cgroup, const fs::path& cgroup_root) {
    std::ifstream in(proc_cgroup);
    if (!in) return std::nullopt;
    std::optional<double> best;
    const auto take = [&](std::optional<double> l) {
        if (l && (!best || *l < *best)) best = l;
    };
    std::string line;
    while (std::getline(in, line)) {
        // "{id}:{controllers}:{path}"; v2 has id 0 and no controllers.
        const auto first = line.find(':');
        // The path is all that follows the second colon, so it may contain colons:
        // "4:cpu,cpuacct:/a" splits into "cpu,cpuacct" and "/a".
        const auto second = line.find(':', first == std::string::npos ? 0 : first + 1);
        if (first == std::string::npos || second == std::string::npos) continue;
        const std::string controllers = line.substr(first + 1, second - first - 1);
        const std::string group = line.substr(second + 1);
        if (controllers.empty()) {
            take(tightest(cgroup_root, group, v2_limit));
            continue;
        }
        std::stringstream names(controllers);
        std::string name;
        while (std::getline(names, name, ',')) {
            // Compared as a whole name, because "cpuset" and "cpuacct" carry no quota.
            if (name != "cpu") continue;
            // The v1 folder may be named after the joined controllers in either order; names that
            // do not exist add no limit.
            for (const char* mount : {"cpu", "cpu,cpuacct", "cpuacct,cpu"})
                take(tightest(cgroup_root / mount, group, v1_limit));
        }
    }
    return best;
}

long usable_processors() {
    long count = ::sysconf(_SC_NPROCESSORS_ONLN);
    cpu_set_t set;
    CPU_ZERO(&set);
    if (::sched_getaffinity(0, sizeof set, &set) == 0) {
        const long allowed = CPU_COUNT(&set);
        // The mask can lower the count, or supply it when sysconf gave none.
        if (allowed > 0 && (count <= 0 || allowed < count)) count = allowed;
    }
    if (auto quota = cgroup_cpu_quota("/proc/self/cgroup", "/sys/fs/cgroup")) {
        // Rounded up, so a quota of 1.5 counts as 2 processors and 0.25 as 1.
        const long limit = std::max(1L, static_cast<long>(std::ceil(*quota)));
        if (count <= 0 || limit < count) count = limit;
    }
    // Still zero or less if no source answered, which model_program_threads turns into its default
    // of 4.
    return count;
}

}  // namespace fennu::base
