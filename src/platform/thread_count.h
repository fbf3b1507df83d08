// How many threads the worker pool gets: affinity, cgroup CPU quota, and an environment override.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace trellisk {

// The environment variable that overrides the pool's thread count.
constexpr const char *kThreadCountVariable = "TRELLISK_NUM_THREADS";

// The most threads an override can ask for; larger values are clamped to it.
constexpr unsigned kMaxThreadOverride = 1024;

// The thread count an override value asks for, or nothing when it keeps the
// default. Only a plain, nonzero decimal number overrides: ASCII digits and
// nothing else (no sign, no spaces, no trailing newline), leading zeros
// allowed. Unset, empty, zero and anything else keep the default. Numbers
// above kMaxThreadOverride, however long, give kMaxThreadOverride.
std::optional<unsigned> parse_thread_override(const char *value);

// ceil(quota / period), the whole processors a CPU quota amounts to; at least
// 1 for a positive quota. Nothing when quota or period is not positive.
std::optional<uint64_t> quota_processors(int64_t quota, int64_t period);

// Processors allowed by the text of a cgroup v2 cpu.max file ("$MAX $PERIOD",
// $MAX being "max" or a number). Nothing when unlimited or unreadable.
std::optional<uint64_t> parse_cpu_max(std::string_view text);

// Processors allowed by the texts of cgroup v1 cpu.cfs_quota_us and
// cpu.cfs_period_us. Nothing when the quota is -1 (unlimited) or unreadable.
std::optional<uint64_t> parse_cfs_quota(std::string_view quota, std::string_view period);

// One line of /proc/self/cgroup: "hierarchy-id:controller,list:path".
struct CgroupMembership {
    std::string hierarchy;
    std::vector<std::string> controllers;  // empty for the unified (v2) hierarchy
    std::string path;
};
std::vector<CgroupMembership> parse_proc_cgroup(std::string_view text);

// The fields of one /proc/self/mountinfo line that locate a cgroup hierarchy,
// with the octal escapes of root and mount point decoded.
struct MountEntry {
    std::string root;
    std::string mount_point;
    std::string fstype;
    std::vector<std::string> super_options;
};
std::optional<MountEntry> parse_mountinfo_line(std::string_view line);

// The directories whose CPU limits bound a process in cgroup `path` of a
// hierarchy mounted as `mount`: its own directory, then each parent up to the
// mount point. When the path does not lie under the mount's root (a
// hierarchy seen from another namespace), only the mount point.
std::vector<std::string> cgroup_directories(const MountEntry &mount, std::string_view path);

// Reads a whole file, or nothing when it cannot be read.
using FileReader = std::function<std::optional<std::string>(const std::string &path)>;

// The lowest CPU limit on the path from the process's cgroup up to the root,
// over the v2 hierarchy (cpu.max) and the v1 hierarchy with the cpu controller
// (cpu.cfs_quota_us / cpu.cfs_period_us), given the texts of
// /proc/self/cgroup and /proc/self/mountinfo. Nothing when no limit is set or
// nothing can be found.
std::optional<uint64_t> cgroup_cpu_limit(std::string_view proc_cgroup, std::string_view mountinfo,
                                         const FileReader &read);

// The pool's size from its inputs: the affinity count (or 1 when unknown),
// capped by the cgroup limit, unless the override value asks for a count.
unsigned resolve_thread_count(std::optional<uint64_t> affinity,
                              std::optional<uint64_t> cgroup_limit, const char *override_value);

// Processors in this process's affinity mask, or nothing when unknown.
std::optional<uint64_t> affinity_processors();

// The pool size for this process, read from the system and the environment.
unsigned process_thread_count();

}  // namespace trellisk
