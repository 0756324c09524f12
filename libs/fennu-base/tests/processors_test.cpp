#include "fennu/base/processors.hpp"

#include <gtest/gtest.h>
#include <sched.h>

#include <cmath>
#include <fstream>
#include <thread>
#include <vector>

#include "fennu/base/testing/files.hpp"

namespace fennu::base {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

void write(const fs::path& path, const std::string& text) {
    fs::create_directories(path.parent_path());
    std::ofstream(path) << text;
}

TEST(ModelProgramThreads, HalfTheProcessorsFromOneToEight) {
    const std::pair<long, unsigned> cases[] = {{-1, 4}, {0, 4}, {1, 1},  {2, 1},
                                               {3, 1},  {8, 4}, {16, 8}, {64, 8}};
    for (auto [processors, threads] : cases)
        EXPECT_EQ(model_program_threads(processors), threads) << processors;
}

// A session held to a few processors (here: this thread's affinity, which the programs it starts
// inherit) gives its programs threads for those, not for every processor online.
TEST(ModelProgramThreads, FollowTheAffinityMask) {
    cpu_set_t mine;
    CPU_ZERO(&mine);
    ASSERT_EQ(::sched_getaffinity(0, sizeof mine, &mine), 0);
    std::vector<int> allowed;
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu)
        if (CPU_ISSET(cpu, &mine)) allowed.push_back(cpu);
    ASSERT_FALSE(allowed.empty());
    const auto quota = cgroup_cpu_quota("/proc/self/cgroup", "/sys/fs/cgroup");

    for (std::size_t keep : {std::size_t{1}, std::size_t{2}}) {
        if (keep > allowed.size()) continue;
        long usable = 0;
        unsigned threads = 0;
        std::thread([&] {
            cpu_set_t narrow;
            CPU_ZERO(&narrow);
            for (std::size_t i = 0; i < keep; ++i) CPU_SET(allowed[i], &narrow);
            if (::sched_setaffinity(0, sizeof narrow, &narrow) != 0) return;
            usable = usable_processors();
            threads = model_program_threads();
        }).join();
        long expected = static_cast<long>(keep);
        if (quota)
            expected = std::min(expected, std::max(1L, static_cast<long>(std::ceil(*quota))));
        EXPECT_EQ(usable, expected) << keep;
        EXPECT_EQ(threads, 1u) << keep;
    }
}

TEST(ModelProgramThreads, CgroupQuotaTightestOnTheWayUp) {
    TempDir dir;
    const fs::path root = dir / "cgroup";
    const fs::path self = dir / "self-cgroup";

    // v2: no limit at the leaf, 1.5 processors two levels up, 4 at the top.
    write(self, "0::/user.slice/session-2.scope\n");
    write(root / "user.slice/session-2.scope/cpu.max", "max 100000\n");
    write(root / "user.slice/cpu.max", "150000 100000\n");
    write(root / "cpu.max", "400000 100000\n");
    EXPECT_EQ(cgroup_cpu_quota(self, root), 1.5);

    // No level sets one.
    write(root / "user.slice/cpu.max", "max 100000\n");
    write(root / "cpu.max", "max 100000\n");
    EXPECT_EQ(cgroup_cpu_quota(self, root), std::nullopt);

    // A container sees its own group as the mount's root.
    write(self, "0::/docker/abc\n");
    write(root / "cpu.max", "200000 100000\n");
    EXPECT_EQ(cgroup_cpu_quota(self, root), 2.0);

    // v1: the cpu controller's quota over its period; -1 is none; malformed text is none.
    TempDir v1;
    write(v1 / "self", "12:memory:/a\n4:cpu,cpuacct:/a\n");
    write(v1 / "cgroup/cpu,cpuacct/a/cpu.cfs_quota_us", "-1\n");
    write(v1 / "cgroup/cpu,cpuacct/a/cpu.cfs_period_us", "100000\n");
    EXPECT_EQ(cgroup_cpu_quota(v1 / "self", v1 / "cgroup"), std::nullopt);
    write(v1 / "cgroup/cpu,cpuacct/a/cpu.cfs_quota_us", "50000\n");
    EXPECT_EQ(cgroup_cpu_quota(v1 / "self", v1 / "cgroup"), 0.5);
    write(v1 / "cgroup/cpu,cpuacct/a/cpu.cfs_quota_us", "lots\n");
    EXPECT_EQ(cgroup_cpu_quota(v1 / "self", v1 / "cgroup"), std::nullopt);

    EXPECT_EQ(cgroup_cpu_quota(dir / "absent", root), std::nullopt);
}

}  // namespace
}  // namespace fennu::base
