// The pool's thread count through its file-reader seam: override, CPU quotas, cgroup and mountinfo.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "platform/thread_count.h"

namespace trellisk {
namespace {

// Runs thread_count against in-memory files instead of the real /proc and /sys, so that the
// processor count follows from the table entries alone. Each case builds a path-to-text map,
// FakeFiles turns it into a reader, and the check is made either on the resulting count (count_of)
// or on the list of limit files requested (files_read). The cases go from single texts, through
// cgroup and mountinfo lines and the walk up the directories, to how override, affinity and limit
// combine. The last test alone asks the running system, and so can only check lower bounds.
constexpr std::optional<uint64_t> kNone = std::nullopt;
using Files = std::map<std::string, std::string>;

// An affinity count above every limit in these tables, so that a limit shows.
constexpr uint64_t kMany = 1000;

// Files by path, as a reader that records every path asked for beyond
// /proc/self.
struct FakeFiles {
    Files files;
    // Kept in request order with repeats, so comparing it to a list checks the order of reads as
    // well as the set of paths.
    std::vector<std::string> asked;

    // The returned lambda holds this, so the FakeFiles object must outlive the reader and stay
    // where it is. Both callers keep it as a local for the whole thread_count call.
    FileReader reader() {
        return [this](const std::string &path) -> std::optional<std::string> {
            // rfind with position 0 matches only at the start of the path, which makes it a prefix
            // test. The membership and mount tables are left out, so asked holds just the limit
            // files.
            if (path.rfind("/proc/self/", 0) != 0) asked.push_back(path);
            const auto it = files.find(path);
            // An absent path gives nullopt, while a path mapped to "" gives an empty text. The
            // tables use both, as with a v1 quota that has no period file and one whose period
            // file is empty.
            if (it == files.end()) return std::nullopt;
            return it->second;
        };
    }
};

// With the default affinity of 1000 and no override, a result of 1000 means that no limit was
// found, and a smaller one is the limit itself.
unsigned count_of(Files files, std::optional<uint64_t> affinity = kMany,
                  const char *override_value = nullptr) {
    FakeFiles fake{std::move(files), {}};
    return thread_count(affinity, override_value, fake.reader());
}

// The paths of limit files read for these cgroup memberships and mounts.
std::vector<std::string> files_read(const std::string &proc_cgroup, const std::string &mountinfo) {
    FakeFiles fake{{{"/proc/self/cgroup", proc_cgroup}, {"/proc/self/mountinfo", mountinfo}}, {}};
    // The count is discarded, since the call is made for the paths it records. No limit file
    // exists in this map, so each of those reads fails and the walk must still go on to the
    // parents.
    thread_count(kMany, nullptr, fake.reader());
    return fake.asked;
}

// Root "/" is mounted at /sys/fs/cgroup, so cgroup /job is looked up at /sys/fs/cgroup/job.
const std::string kV2Mount = "30 1 0:26 / /sys/fs/cgroup rw - cgroup2 cgroup2 rw\n";
// The cpu hierarchy has to be picked by its super options. The memory mount is there as a
// hierarchy whose files must not count as cpu limits.
const std::string kV1Mount =
    "31 1 0:27 / /sys/fs/cgroup/cpu,cpuacct rw - cgroup cgroup rw,cpu,cpuacct\n"
    "32 1 0:28 / /sys/fs/cgroup/memory rw - cgroup cgroup rw,memory\n";

// One cpu.max text on the process's own v2 cgroup.
Files v2_limit(const std::string &cpu_max) {
    // The parent directory has no cpu.max here, so the count depends on this one text.
    return {{"/proc/self/cgroup", "0::/job\n"},
            {"/proc/self/mountinfo", kV2Mount},
            {"/sys/fs/cgroup/job/cpu.max", cpu_max}};
}

// One quota and period text on the process's own v1 cpu cgroup.
Files v1_limit(const std::string &quota, const std::string &period) {
    return {{"/proc/self/cgroup", "4:cpu,cpuacct:/job\n"},
            {"/proc/self/mountinfo", kV1Mount},
            {"/sys/fs/cgroup/cpu,cpuacct/job/cpu.cfs_quota_us", quota},
            {"/sys/fs/cgroup/cpu,cpuacct/job/cpu.cfs_period_us", period}};
}

// Zero, signs, spaces, a trailing newline and any non-digit make the override count as unset,
// giving the affinity of 3. Leading zeros are accepted, so "007" is 7. Values above 1024 are
// clamped, and the 26-digit one must also end at 1024 rather than wrap or be rejected.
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
    // The default, 3 processors, is no case's override.
    for (const auto &c : cases)
        EXPECT_EQ(count_of({}, 3, c.value), c.expected.value_or(3))
            << '"' << (c.value ? c.value : "(unset)") << '"';
}

// The limit is quota divided by period, rounded up: 150000/100000 is 1.5 and gives 2, and
// 1/1000000 still gives 1 rather than 0. A quota or period that is zero or negative means no
// limit.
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
        {INT64_MAX, 1, static_cast<uint64_t>(INT64_MAX)},  // no overflow: caps nothing
        {-1, 100000, kNone},
        {0, 100000, kNone},
        {100000, 0, kNone},
        {100000, -5, kNone},
    };
    for (const auto &c : cases) {
        const std::string quota = std::to_string(c.quota), period = std::to_string(c.period);
        // The minimum is taken in 64 bits before the cast. Narrowing INT64_MAX first would keep
        // only its low bits, whereas min(INT64_MAX, 1000) gives the 1000 that count_of returns.
        const unsigned expected =
            static_cast<unsigned>(std::min(c.expected.value_or(kMany), kMany));
        // The same numbers go through both formats, one line with two fields for v2 and two
        // separate files for v1, so the two parsers must agree on rounding and on what counts as
        // unlimited.
        EXPECT_EQ(count_of(v2_limit(quota + " " + period + "\n")), expected)
            << quota << "/" << period;
        EXPECT_EQ(count_of(v1_limit(quota + "\n", period + "\n")), expected)
            << quota << "/" << period;
    }
}

// A malformed text means no limit, not an error or a count of 1. In cpu.max the final newline is
// optional and a double space is accepted, but a missing or third field voids the whole line.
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
        EXPECT_EQ(count_of(v2_limit(c.text)), c.expected.value_or(kMany)) << '"' << c.text << '"';

    // The quota of twenty nines does not fit in 64 bits and must be dropped as unreadable. 250000
    // over 100000 is 2.5 and gives 3.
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
        EXPECT_EQ(count_of(v1_limit(c.quota, c.period)), c.expected.value_or(kMany))
            << '"' << c.quota << '"';
}

// Each line names a hierarchy, its controllers and a path that may hold
// colons; only the cpu controller's and the unified hierarchy's are read.
TEST(ThreadCount, ProcSelfCgroupLines) {
    const std::string mounts =
        kV1Mount + "42 1 0:39 / /sys/fs/cgroup/unified rw - cgroup2 cgroup2 rw\n";
    const std::string v1 = "/sys/fs/cgroup/cpu,cpuacct";
    const std::string v2 = "/sys/fs/cgroup/unified";
    // The order is part of the check: v1 before v2, the deepest directory first, quota before
    // period. The period is expected even though the quota read has just failed, so skipping that
    // read would break this list without changing any count.
    const std::vector<std::string> expected = {
        v1 + "/user.slice/app/cpu.cfs_quota_us",
        v1 + "/user.slice/app/cpu.cfs_period_us",
        v1 + "/user.slice/cpu.cfs_quota_us",
        v1 + "/user.slice/cpu.cfs_period_us",
        v1 + "/cpu.cfs_quota_us",
        v1 + "/cpu.cfs_period_us",
        v2 + "/odd:path/with:colons/cpu.max",
        v2 + "/odd:path/cpu.max",
        v2 + "/cpu.max",
    };
    // The path is all that follows the second colon, so "0::/odd:path/with:colons" keeps its own
    // colons. The systemd line has no cpu controller and the garbage line has no colons, so
    // neither adds a path.
    EXPECT_EQ(files_read("12:cpu,cpuacct:/user.slice/app\n"
                         "1:name=systemd:/init.scope\n"
                         "0::/odd:path/with:colons\n"
                         "garbage line\n",
                         mounts),
              expected);
}

// Root, mount point (octal escapes decoded), file system type and super
// options locate a hierarchy; lines without them are passed over.
TEST(ThreadCount, MountinfoLines) {
    // For root /docker/abc and cgroup /docker/abc/x, the root is stripped and /x is appended to
    // the mount point. In the escaped case, \040 becomes a space in both root and mount point and
    // \134 a backslash, so the decoded root "/a b" matches the cgroup path. An empty list means
    // that nothing beyond /proc/self was read.
    const struct {
        const char *line, *proc_cgroup;
        std::vector<std::string> expected;
    } cases[] = {
        {"33 32 0:30 / /sys/fs/cgroup/cpu rw,relatime - cgroup cgroup rw,cpu",
         "4:cpu:/j\n",
         {"/sys/fs/cgroup/cpu/j/cpu.cfs_quota_us", "/sys/fs/cgroup/cpu/j/cpu.cfs_period_us",
          "/sys/fs/cgroup/cpu/cpu.cfs_quota_us", "/sys/fs/cgroup/cpu/cpu.cfs_period_us"}},
        {"33 32 0:30 / /sys/fs/cgroup/memory rw,relatime - cgroup cgroup rw,memory",
         "4:cpu:/j\n",
         {}},
        {"42 32 0:39 / /sys/fs/cgroup/unified rw,relatime shared:9 master:2 - cgroup2 cgroup2 rw",
         "0::/j\n",
         {"/sys/fs/cgroup/unified/j/cpu.max", "/sys/fs/cgroup/unified/cpu.max"}},
        {"50 1 0:40 /docker/abc /sys/fs/cgroup rw - cgroup2 none rw,nsdelegate\n",
         "0::/docker/abc/x\n",
         {"/sys/fs/cgroup/x/cpu.max", "/sys/fs/cgroup/cpu.max"}},
        {"51 1 0:41 /a\\040b /mnt/my\\040cg\\134x rw - cgroup2 none rw",
         "0::/a b/y\n",
         {"/mnt/my cg\\x/y/cpu.max", "/mnt/my cg\\x/cpu.max"}},
        {"52 1 0:42 / /x rw - tmpfs", "0::/j\n", {}},
        {"53 1 0:42 / /x rw shared:1", "0::/j\n", {}},
        {"", "0::/j\n", {}},
        {"1 2 3", "0::/j\n", {}},
    };
    for (const auto &c : cases) EXPECT_EQ(files_read(c.proc_cgroup, c.line), c.expected) << c.line;
}

// The root must match whole path components. A bare prefix test would take /docker/abcd as lying
// under /docker/abc and leave "d" as the remainder. A trailing slash must not yield an extra
// directory, and a path outside the root still gets the mount point itself checked.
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
        std::vector<std::string> expected;
        for (const auto &dir : c.expected) expected.push_back(dir + "/cpu.max");
        const std::string mount =
            std::string("1 1 0:1 ") + c.root + " /cg rw - cgroup2 cgroup2 rw\n";
        EXPECT_EQ(files_read(std::string("0::") + c.path + "\n", mount), expected)
            << c.root << " " << c.path;
    }
}

// A limit on any ancestor binds its descendants, so the lowest one wins: 800000/100000 on the leaf
// gives 8, 150000/100000 on the parent gives 2, and the result is 2. With both hierarchies
// present, 6 from v1 and 5 from v2 give 5. Levels with "max", -1 or an incomplete pair of files
// take no part.
TEST(ThreadCount, CgroupLimitIsTheLowestOnThePathToTheRoot) {
    const struct {
        const char *name;
        std::string proc_cgroup, mountinfo;
        Files files;
        std::optional<uint64_t> expected;
    } cases[] = {
        {"v2 limit on the leaf",
         "0::/a/b\n",
         kV2Mount,
         {{"/sys/fs/cgroup/a/b/cpu.max", "250000 100000\n"},
          {"/sys/fs/cgroup/a/cpu.max", "max 100000\n"}},
         3},
        {"v2 parent lower than leaf",
         "0::/a/b\n",
         kV2Mount,
         {{"/sys/fs/cgroup/a/b/cpu.max", "800000 100000\n"},
          {"/sys/fs/cgroup/a/cpu.max", "150000 100000\n"}},
         2},
        {"v2 unlimited everywhere",
         "0::/a\n",
         kV2Mount,
         {{"/sys/fs/cgroup/a/cpu.max", "max 100000\n"}},
         kNone},
        {"v2 without cpu.max files", "0::/a\n", kV2Mount, {}, kNone},
        {"v1 cpu controller",
         "4:cpu,cpuacct:/job\n3:memory:/job\n",
         kV1Mount,
         {{"/sys/fs/cgroup/cpu,cpuacct/job/cpu.cfs_quota_us", "400000\n"},
          {"/sys/fs/cgroup/cpu,cpuacct/job/cpu.cfs_period_us", "100000\n"},
          {"/sys/fs/cgroup/cpu,cpuacct/cpu.cfs_quota_us", "-1\n"},
          {"/sys/fs/cgroup/cpu,cpuacct/cpu.cfs_period_us", "100000\n"}},
         4},
        {"v1 quota without period",
         "4:cpu,cpuacct:/job\n",
         kV1Mount,
         {{"/sys/fs/cgroup/cpu,cpuacct/job/cpu.cfs_quota_us", "400000\n"}},
         kNone},
        {"v1 memory only",
         "3:memory:/job\n",
         kV1Mount,
         {{"/sys/fs/cgroup/memory/job/cpu.cfs_quota_us", "100000\n"},
          {"/sys/fs/cgroup/memory/job/cpu.cfs_period_us", "100000\n"}},
         kNone},
        {"hybrid takes the lower",
         "4:cpu,cpuacct:/job\n0::/job\n",
         kV1Mount + kV2Mount,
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
        Files files = c.files;
        // Both tables are present in each case, so "empty inputs" tests empty texts and not
        // missing files.
        files["/proc/self/cgroup"] = c.proc_cgroup;
        files["/proc/self/mountinfo"] = c.mountinfo;
        EXPECT_EQ(count_of(files), c.expected.value_or(kMany)) << c.name;
    }
}

// A valid override wins outright, even above affinity and limit: "64" gives 64 with one processor
// and a limit of 1. Otherwise the result is the lower of affinity and limit, and at least 1. An
// unknown affinity gives 1 even when the limit is 4, so the limit never raises the count.
TEST(ThreadCount, AffinityCappedByTheLimitUnlessOverridden) {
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
    for (const auto &c : cases) {
        // A limit of 4 becomes "400000 100000", which divides exactly, so rounding plays no part.
        // Without a limit the map is empty and even the /proc/self reads fail, which must leave
        // the affinity as it is.
        const Files files =
            c.limit ? v2_limit(std::to_string(*c.limit * 100000) + " 100000\n") : Files{};
        EXPECT_EQ(count_of(files, c.affinity, c.override_value), c.expected);
    }
}

TEST(ThreadCount, ThisProcessHasAtLeastOneProcessor) {
    const auto cpus = affinity_processors();
    // ASSERT ends the test on failure, so the optional is not dereferenced below while empty.
    ASSERT_TRUE(cpus.has_value());
    EXPECT_GE(*cpus, 1u);
    EXPECT_GE(process_thread_count(), 1u);
}

}  // namespace
}  // namespace trellisk
