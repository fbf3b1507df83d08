// The pool's thread count: the override variable, CPU quota files, /proc/self/cgroup and mountinfo.
#include <gtest/gtest.h>

#include <map>

#include "platform/thread_count.h"

namespace trellisk {
namespace {

constexpr std::optional<uint64_t> kNone = std::nullopt;

TEST(ThreadCount, OverrideTakesOnlyPlainPositiveDecimals) {
    const struct {
        const char *value;
        std::optional<unsigned> expected;
    } cases[] = {
        {nullptr, std::nullopt},
        {"", std::nullopt},
        {"0", std::nullopt},
        {"000", std::nullopt},
        {"1", 1},
        {"15", 15},
        {"007", 7},
        {"1024", 1024},
        {"1025", 1024},
        {"99999999999999999999999999", 1024},
        {" 4", std::nullopt},
        {"4 ", std::nullopt},
        {"4\n", std::nullopt},
        {"+4", std::nullopt},
        {"-4", std::nullopt},
        {"4x", std::nullopt},
        {"0x10", std::nullopt},
        {"1e3", std::nullopt},
        {"4.0", std::nullopt},
        {"four", std::nullopt},
        {"\xd9\xa4", std::nullopt},  // ARABIC-INDIC DIGIT FOUR
    };
    for (const auto &c : cases)
        EXPECT_EQ(parse_thread_override(c.value), c.expected)
            << '"' << (c.value ? c.value : "(unset)") << '"';
}

TEST(ThreadCount, QuotaRoundsUpToWholeProcessors) {
    const struct {
        int64_t quota, period;
        std::optional<uint64_t> expected;
    } cases[] = {
        {50000, 100000, 1},
        {100000, 100000, 1},
        {100001, 100000, 2},
        {150000, 100000, 2},
        {1500000, 100000, 15},
        {1, 1000000, 1},
        {INT64_MAX, 1, static_cast<uint64_t>(INT64_MAX)},
        {-1, 100000, kNone},
        {0, 100000, kNone},
        {100000, 0, kNone},
        {100000, -5, kNone},
    };
    for (const auto &c : cases)
        EXPECT_EQ(quota_processors(c.quota, c.period), c.expected) << c.quota << "/" << c.period;
}

TEST(ThreadCount, CpuMaxAndCfsFiles) {
    const struct {
        const char *text;
        std::optional<uint64_t> expected;
    } cpu_max[] = {
        {"max 100000\n", kNone}, {"150000 100000\n", 2}, {"50000 100000", 1},
        {"200000  100000\n", 2}, {"max", kNone},         {"", kNone},
        {"abc 100000\n", kNone}, {"150000\n", kNone},    {"150000 100000 7\n", kNone},
        {"-1 100000\n", kNone},  {"150000 0\n", kNone},  {"+150000 100000\n", kNone},
    };
    for (const auto &c : cpu_max)
        EXPECT_EQ(parse_cpu_max(c.text), c.expected) << '"' << c.text << '"';

    const struct {
        const char *quota, *period;
        std::optional<uint64_t> expected;
    } cfs[] = {
        {"-1\n", "100000\n", kNone},
        {"250000\n", "100000\n", 3},
        {"100000", "100000", 1},
        {"x\n", "100000\n", kNone},
        {"100000\n", "0\n", kNone},
        {"100000\n", "", kNone},
        {"99999999999999999999\n", "100000\n", kNone},
    };
    for (const auto &c : cfs)
        EXPECT_EQ(parse_cfs_quota(c.quota, c.period), c.expected) << '"' << c.quota << '"';
}

TEST(ThreadCount, ProcSelfCgroupLines) {
    const auto members = parse_proc_cgroup(
        "12:cpu,cpuacct:/user.slice/app\n"
        "1:name=systemd:/init.scope\n"
        "0::/odd:path/with:colons\n"
        "garbage line\n");
    ASSERT_EQ(members.size(), 3u);
    EXPECT_EQ(members[0].hierarchy, "12");
    EXPECT_EQ(members[0].controllers, (std::vector<std::string>{"cpu", "cpuacct"}));
    EXPECT_EQ(members[0].path, "/user.slice/app");
    EXPECT_EQ(members[1].controllers, (std::vector<std::string>{"name=systemd"}));
    EXPECT_EQ(members[2].hierarchy, "0");
    EXPECT_TRUE(members[2].controllers.empty());
    EXPECT_EQ(members[2].path, "/odd:path/with:colons");
}

TEST(ThreadCount, MountinfoLines) {
    const struct {
        const char *line;
        bool parsed;
        const char *root, *mount_point, *fstype;
        std::vector<std::string> super_options;
    } cases[] = {
        {"33 32 0:30 / /sys/fs/cgroup/cpu rw,relatime - cgroup cgroup rw,cpu",
         true,
         "/",
         "/sys/fs/cgroup/cpu",
         "cgroup",
         {"rw", "cpu"}},
        {"42 32 0:39 / /sys/fs/cgroup/unified rw,relatime shared:9 master:2 - cgroup2 cgroup2 rw",
         true,
         "/",
         "/sys/fs/cgroup/unified",
         "cgroup2",
         {"rw"}},
        {"50 1 0:40 /docker/abc /sys/fs/cgroup rw - cgroup2 none rw,nsdelegate\n",
         true,
         "/docker/abc",
         "/sys/fs/cgroup",
         "cgroup2",
         {"rw", "nsdelegate"}},
        {"51 1 0:41 /a\\040b /mnt/my\\040cg\\134x rw - cgroup2 none rw",
         true,
         "/a b",
         "/mnt/my cg\\x",
         "cgroup2",
         {"rw"}},
        {"52 1 0:42 / /x rw - tmpfs", true, "/", "/x", "tmpfs", {}},
        {"53 1 0:42 / /x rw shared:1", false, "", "", "", {}},
        {"", false, "", "", "", {}},
        {"1 2 3", false, "", "", "", {}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.line);
        const auto m = parse_mountinfo_line(c.line);
        ASSERT_EQ(m.has_value(), c.parsed);
        if (!m) continue;
        EXPECT_EQ(m->root, c.root);
        EXPECT_EQ(m->mount_point, c.mount_point);
        EXPECT_EQ(m->fstype, c.fstype);
        EXPECT_EQ(m->super_options, c.super_options);
    }
}

TEST(ThreadCount, CgroupDirectoriesFromTheCgroupUpToTheMount) {
    const struct {
        const char *root, *path;
        std::vector<std::string> expected;
    } cases[] = {
        {"/", "/", {"/cg"}},
        {"/", "/a/b", {"/cg/a/b", "/cg/a", "/cg"}},
        {"/", "/a/b/", {"/cg/a/b", "/cg/a", "/cg"}},
        {"/docker/abc", "/docker/abc", {"/cg"}},
        {"/docker/abc", "/docker/abc/x", {"/cg/x", "/cg"}},
        {"/docker/abc", "/docker/abcd", {"/cg"}},  // not under the root: only the mount
        {"/docker/abc", "/", {"/cg"}},
    };
    for (const auto &c : cases) {
        const MountEntry mount{c.root, "/cg", "cgroup2", {}};
        EXPECT_EQ(cgroup_directories(mount, c.path), c.expected) << c.root << " " << c.path;
    }
}

TEST(ThreadCount, CgroupLimitIsTheLowestOnThePathToTheRoot) {
    const std::string v2_mount = "30 1 0:26 / /sys/fs/cgroup rw - cgroup2 cgroup2 rw\n";
    const std::string v1_mount =
        "31 1 0:27 / /sys/fs/cgroup/cpu,cpuacct rw - cgroup cgroup rw,cpu,cpuacct\n"
        "32 1 0:28 / /sys/fs/cgroup/memory rw - cgroup cgroup rw,memory\n";
    using Files = std::map<std::string, std::string>;
    const struct {
        const char *name;
        std::string proc_cgroup, mountinfo;
        Files files;
        std::optional<uint64_t> expected;
    } cases[] = {
        {"v2 limit on the leaf",
         "0::/a/b\n",
         v2_mount,
         {{"/sys/fs/cgroup/a/b/cpu.max", "250000 100000\n"},
          {"/sys/fs/cgroup/a/cpu.max", "max 100000\n"}},
         3},
        {"v2 parent lower than leaf",
         "0::/a/b\n",
         v2_mount,
         {{"/sys/fs/cgroup/a/b/cpu.max", "800000 100000\n"},
          {"/sys/fs/cgroup/a/cpu.max", "150000 100000\n"}},
         2},
        {"v2 unlimited everywhere",
         "0::/a\n",
         v2_mount,
         {{"/sys/fs/cgroup/a/cpu.max", "max 100000\n"}},
         kNone},
        {"v2 without cpu.max files", "0::/a\n", v2_mount, {}, kNone},
        {"v1 cpu controller",
         "4:cpu,cpuacct:/job\n3:memory:/job\n",
         v1_mount,
         {{"/sys/fs/cgroup/cpu,cpuacct/job/cpu.cfs_quota_us", "400000\n"},
          {"/sys/fs/cgroup/cpu,cpuacct/job/cpu.cfs_period_us", "100000\n"},
          {"/sys/fs/cgroup/cpu,cpuacct/cpu.cfs_quota_us", "-1\n"},
          {"/sys/fs/cgroup/cpu,cpuacct/cpu.cfs_period_us", "100000\n"}},
         4},
        {"v1 quota without period",
         "4:cpu,cpuacct:/job\n",
         v1_mount,
         {{"/sys/fs/cgroup/cpu,cpuacct/job/cpu.cfs_quota_us", "400000\n"}},
         kNone},
        {"v1 memory only",
         "3:memory:/job\n",
         v1_mount,
         {{"/sys/fs/cgroup/memory/job/cpu.cfs_quota_us", "100000\n"},
          {"/sys/fs/cgroup/memory/job/cpu.cfs_period_us", "100000\n"}},
         kNone},
        {"hybrid takes the lower",
         "4:cpu,cpuacct:/job\n0::/job\n",
         v1_mount + v2_mount,
         {{"/sys/fs/cgroup/cpu,cpuacct/job/cpu.cfs_quota_us", "600000\n"},
          {"/sys/fs/cgroup/cpu,cpuacct/job/cpu.cfs_period_us", "100000\n"},
          {"/sys/fs/cgroup/job/cpu.max", "500000 100000\n"}},
         5},
        {"namespaced root",
         "0::/docker/abc\n",
         "40 1 0:26 /docker/abc /sys/fs/cgroup rw - cgroup2 cgroup2 rw\n",
         {{"/sys/fs/cgroup/cpu.max", "200000 100000\n"}},
         2},
        {"no cgroup mounted",
         "0::/a\n",
         "20 1 0:5 / /proc rw - proc proc rw\n",
         {{"/sys/fs/cgroup/a/cpu.max", "100000 100000\n"}},
         kNone},
        {"empty inputs", "", "", {}, kNone},
    };
    for (const auto &c : cases) {
        const Files &files = c.files;
        const FileReader read = [&files](const std::string &path) -> std::optional<std::string> {
            const auto it = files.find(path);
            if (it == files.end()) return std::nullopt;
            return it->second;
        };
        EXPECT_EQ(cgroup_cpu_limit(c.proc_cgroup, c.mountinfo, read), c.expected) << c.name;
    }
}

TEST(ThreadCount, ResolveCombinesAffinityQuotaAndOverride) {
    const struct {
        std::optional<uint64_t> affinity, limit;
        const char *override_value;
        unsigned expected;
    } cases[] = {
        {15, kNone, nullptr, 15},   {15, 4, nullptr, 4},    {2, 4, nullptr, 2},
        {kNone, kNone, nullptr, 1}, {kNone, 4, nullptr, 1}, {15, 4, "9", 9},
        {15, kNone, "0", 15},       {15, kNone, "", 15},    {15, kNone, "x", 15},
        {1, 1, "64", 64},           {0, kNone, nullptr, 1},
    };
    for (const auto &c : cases)
        EXPECT_EQ(resolve_thread_count(c.affinity, c.limit, c.override_value), c.expected);
}

TEST(ThreadCount, ThisProcessHasAtLeastOneProcessor) {
    const auto cpus = affinity_processors();
    ASSERT_TRUE(cpus.has_value());
    EXPECT_GE(*cpus, 1u);
    EXPECT_GE(process_thread_count(), 1u);
}

}  // namespace
}  // namespace trellisk
