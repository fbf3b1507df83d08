// How many threads the worker pool gets: affinity, cgroup CPU quota, and an environment override.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

namespace trellisk {

// The environment variable that overrides the pool's thread count.
constexpr const char *kThreadCountVariable = "TRELLISK_NUM_THREADS";

// The most threads an override can ask for; larger values are clamped to it.
constexpr unsigned kMaxThreadOverride = 1024;

// Reads a whole file, or nothing when it cannot be read.
using FileReader = std::function<std::optional<std::string>(const std::string &path)>;

// The pool's size from its inputs.
//
// An override value that is a plain, nonzero decimal number sets it: ASCII
// digits and nothing else (no sign, no spaces, no trailing newline), leading
// zeros allowed, numbers above kMaxThreadOverride clamped to it. Unset (null),
// empty, zero and anything else keep the default.
//
// The default is the affinity count (1 when unknown), capped by the lowest CPU
// limit on the path from the process's cgroup up to its hierarchy's root:
// cpu.max of the v2 hierarchy, cpu.cfs_quota_us / cpu.cfs_period_us of the v1
// hierarchy with the cpu controller, each ceil(quota / period) processors.
// `read` supplies /proc/self/cgroup, /proc/self/mountinfo and those files.
unsigned thread_count(std::optional<uint64_t> affinity, const char *override_value,
                      const FileReader &read);

// Processors in this process's affinity mask, or nothing when unknown.
std::optional<uint64_t> affinity_processors();

// The pool size for this process: thread_count of its affinity (or the
// processors online), of TRELLISK_NUM_THREADS and of the real files.
unsigned process_thread_count();

}  // namespace trellisk
