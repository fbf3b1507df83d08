// The pool's thread count: affinity mask, cgroup CPU quota, environment override.
#include "thread_count.h"

#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <limits>
#include <sstream>
#include <string_view>
#include <vector>

namespace trellisk {

namespace {

// One line of /proc/self/cgroup: "hierarchy-id:controller,list:path".
struct CgroupMembership {
    std::string hierarchy;
    std::vector<std::string> controllers;  // empty for the unified (v2) hierarchy
    std::string path;
};

// The fields of one /proc/self/mountinfo line that locate a cgroup hierarchy,
// with the octal escapes of root and mount point decoded.
struct MountEntry {
    std::string root;
    std::string mount_point;
    std::string fstype;
    std::vector<std::string> super_options;
};

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

std::string_view trim(std::string_view s) {
    while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
    while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
    return s;
}

// Digits only, no sign; nothing on overflow.
std::optional<uint64_t> parse_decimal(std::string_view s) {
    if (s.empty()) return std::nullopt;
    uint64_t value = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return std::nullopt;
        const uint64_t digit = static_cast<uint64_t>(c - '0');
        if (value > (std::numeric_limits<uint64_t>::max() - digit) / 10) return std::nullopt;
        value = value * 10 + digit;
    }
    return value;
}

std::optional<int64_t> parse_signed(std::string_view s) {
    const bool negative = !s.empty() && s.front() == '-';
    if (negative) s.remove_prefix(1);
    const auto magnitude = parse_decimal(s);
    if (!magnitude || *magnitude > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()))
        return std::nullopt;
    const int64_t value = static_cast<int64_t>(*magnitude);
    return negative ? -value : value;
}

std::vector<std::string_view> split(std::string_view s, char separator) {
    std::vector<std::string_view> parts;
    for (;;) {
        const size_t at = s.find(separator);
        parts.push_back(s.substr(0, at));
        if (at == std::string_view::npos) return parts;
        s.remove_prefix(at + 1);
    }
}

// Mountinfo escapes space, tab, newline and backslash as \ooo.
std::string unescape_octal(std::string_view s) {
    const auto octal = [](char c) { return c >= '0' && c <= '7'; };
    std::string out;
    for (size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '\\' && i + 3 < s.size() && octal(s[i + 1]) && octal(s[i + 2]) &&
            octal(s[i + 3])) {
            out.push_back(
                static_cast<char>((s[i + 1] - '0') * 64 + (s[i + 2] - '0') * 8 + (s[i + 3] - '0')));
            i += 3;
        } else {
            out.push_back(s[i]);
        }
    }
    return out;
}

bool contains(const std::vector<std::string> &items, std::string_view item) {
    return std::find(items.begin(), items.end(), item) != items.end();
}

bool path_under(std::string_view path, std::string_view root) {
    if (root == "/") return true;
    return path == root || (path.size() > root.size() && path.substr(0, root.size()) == root &&
                            path[root.size()] == '/');
}

// The mount of a hierarchy under which the process's cgroup path lies, else
// any mount of it.
const MountEntry *choose_mount(const std::vector<MountEntry> &mounts, std::string_view path,
                               bool (*is_hierarchy)(const MountEntry &)) {
    const MountEntry *any = nullptr;
    for (const auto &m : mounts) {
        if (!is_hierarchy(m)) continue;
        if (path_under(path, m.root)) return &m;
        if (any == nullptr) any = &m;
    }
    return any;
}

void lower(std::optional<uint64_t> &limit, std::optional<uint64_t> candidate) {
    if (candidate && (!limit || *candidate < *limit)) limit = candidate;
}

// The thread count an override value asks for, or nothing when it keeps the
// default (thread_count in thread_count.h says which values ask).
std::optional<unsigned> parse_thread_override(const char *value) {
    if (value == nullptr || *value == '\0') return std::nullopt;
    uint64_t count = 0;
    for (const char *p = value; *p != '\0'; ++p) {
        if (*p < '0' || *p > '9') return std::nullopt;
        // Saturate, but keep checking that the rest is digits.
        count = std::min<uint64_t>(count * 10 + static_cast<uint64_t>(*p - '0'),
                                   uint64_t{kMaxThreadOverride} + 1);
    }
    if (count == 0) return std::nullopt;
    return static_cast<unsigned>(std::min<uint64_t>(count, kMaxThreadOverride));
}

// ceil(quota / period), the whole processors a CPU quota amounts to; at least
// 1 for a positive quota. Nothing when quota or period is not positive.
std::optional<uint64_t> quota_processors(int64_t quota, int64_t period) {
    if (quota <= 0 || period <= 0) return std::nullopt;
    const uint64_t q = static_cast<uint64_t>(quota), p = static_cast<uint64_t>(period);
    return q / p + (q % p != 0 ? 1 : 0);
}

// Processors allowed by the text of a cgroup v2 cpu.max file ("$MAX $PERIOD",
// $MAX being "max" or a number). Nothing when unlimited or unreadable.
std::optional<uint64_t> parse_cpu_max(std::string_view text) {
    std::vector<std::string_view> fields;
    for (auto f : split(trim(text), ' '))
        if (!f.empty()) fields.push_back(f);
    if (fields.size() != 2 || fields[0] == "max") return std::nullopt;
    const auto quota = parse_signed(fields[0]);
    const auto period = parse_signed(fields[1]);
    if (!quota || !period) return std::nullopt;
    return quota_processors(*quota, *period);
}

// Processors allowed by the texts of cgroup v1 cpu.cfs_quota_us and
// cpu.cfs_period_us. Nothing when the quota is -1 (unlimited) or unreadable.
std::optional<uint64_t> parse_cfs_quota(std::string_view quota_text, std::string_view period_text) {
    const auto quota = parse_signed(trim(quota_text));
    const auto period = parse_signed(trim(period_text));
    if (!quota || !period) return std::nullopt;
    return quota_processors(*quota, *period);
}

std::vector<CgroupMembership> parse_proc_cgroup(std::string_view text) {
    std::vector<CgroupMembership> memberships;
    for (auto line : split(text, '\n')) {
        const size_t first = line.find(':');
        if (first == std::string_view::npos) continue;
        const size_t second = line.find(':', first + 1);
        if (second == std::string_view::npos) continue;
        CgroupMembership m;
        m.hierarchy = std::string(line.substr(0, first));
        const auto list = line.substr(first + 1, second - first - 1);
        if (!list.empty())
            for (auto c : split(list, ',')) m.controllers.emplace_back(c);
        m.path = std::string(line.substr(second + 1));
        memberships.push_back(std::move(m));
    }
    return memberships;
}

std::optional<MountEntry> parse_mountinfo_line(std::string_view line) {
    // id parent major:minor root mount-point options [optional...] - fstype source super-options
    std::vector<std::string_view> fields;
    for (auto f : split(trim(line), ' '))
        if (!f.empty()) fields.push_back(f);
    size_t separator = 6;
    while (separator < fields.size() && fields[separator] != "-") ++separator;
    if (separator + 1 >= fields.size()) return std::nullopt;
    MountEntry m;
    m.root = unescape_octal(fields[3]);
    m.mount_point = unescape_octal(fields[4]);
    m.fstype = std::string(fields[separator + 1]);
    if (separator + 3 < fields.size())
        for (auto o : split(fields[separator + 3], ',')) m.super_options.emplace_back(o);
    return m;
}

// The directories whose CPU limits bound a process in cgroup `path` of a
// hierarchy mounted as `mount`: its own directory, then each parent up to the
// mount point. When the path does not lie under the mount's root (a
// hierarchy seen from another namespace), only the mount point.
std::vector<std::string> cgroup_directories(const MountEntry &mount, std::string_view path) {
    std::string relative;
    if (mount.root == "/")
        relative = std::string(path);
    else if (path_under(path, mount.root))
        relative = std::string(path.substr(mount.root.size()));
    else
        return {mount.mount_point};
    while (!relative.empty() && relative.back() == '/') relative.pop_back();

    std::vector<std::string> dirs;
    for (;;) {
        dirs.push_back(mount.mount_point + relative);
        if (relative.empty()) return dirs;
        relative.erase(relative.rfind('/'));
    }
}

// The lowest CPU limit over the v2 hierarchy and the v1 hierarchy with the cpu
// controller, given the texts of /proc/self/cgroup and /proc/self/mountinfo.
// Nothing when no limit is set or nothing can be found.
std::optional<uint64_t> cgroup_cpu_limit(std::string_view proc_cgroup, std::string_view mountinfo,
                                         const FileReader &read) {
    std::vector<MountEntry> mounts;
    for (auto line : split(mountinfo, '\n'))
        if (auto m = parse_mountinfo_line(line)) mounts.push_back(std::move(*m));

    std::optional<uint64_t> limit;
    for (const auto &member : parse_proc_cgroup(proc_cgroup)) {
        if (member.hierarchy == "0" && member.controllers.empty()) {
            const MountEntry *mount = choose_mount(
                mounts, member.path, [](const MountEntry &m) { return m.fstype == "cgroup2"; });
            if (mount == nullptr) continue;
            for (const auto &dir : cgroup_directories(*mount, member.path))
                if (auto text = read(dir + "/cpu.max")) lower(limit, parse_cpu_max(*text));
        } else if (contains(member.controllers, "cpu")) {
            const MountEntry *mount = choose_mount(mounts, member.path, [](const MountEntry &m) {
                return m.fstype == "cgroup" && contains(m.super_options, "cpu");
            });
            if (mount == nullptr) continue;
            for (const auto &dir : cgroup_directories(*mount, member.path)) {
                auto quota = read(dir + "/cpu.cfs_quota_us");
                auto period = read(dir + "/cpu.cfs_period_us");
                if (quota && period) lower(limit, parse_cfs_quota(*quota, *period));
            }
        }
    }
    return limit;
}

}  // namespace

unsigned thread_count(std::optional<uint64_t> affinity, const char *override_value,
                      const FileReader &read) {
    if (auto count = parse_thread_override(override_value)) return *count;
    std::optional<uint64_t> limit;
    const auto proc_cgroup = read("/proc/self/cgroup");
    const auto mountinfo = read("/proc/self/mountinfo");
    if (proc_cgroup && mountinfo) limit = cgroup_cpu_limit(*proc_cgroup, *mountinfo, read);
    uint64_t count = affinity.value_or(1);
    if (limit) count = std::min(count, *limit);
    count = std::min<uint64_t>(count, std::numeric_limits<unsigned>::max());
    return count == 0 ? 1 : static_cast<unsigned>(count);
}

std::optional<uint64_t> affinity_processors() {
    // The mask may be wider than cpu_set_t on very large machines.
    for (size_t cpus = 1024; cpus <= (size_t{1} << 20); cpus *= 2) {
        cpu_set_t *set = CPU_ALLOC(cpus);
        if (set == nullptr) return std::nullopt;
        const size_t bytes = CPU_ALLOC_SIZE(cpus);
        const int rc = sched_getaffinity(0, bytes, set);
        const int error = errno;
        const int count = rc == 0 ? CPU_COUNT_S(bytes, set) : 0;
        CPU_FREE(set);
        if (rc == 0) return count > 0 ? std::optional<uint64_t>(count) : std::nullopt;
        if (error != EINVAL) return std::nullopt;
    }
    return std::nullopt;
}

namespace {

std::optional<std::string> read_file(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::ostringstream text;
    text << in.rdbuf();
    if (in.bad()) return std::nullopt;
    return text.str();
}

}  // namespace

unsigned process_thread_count() {
    std::optional<uint64_t> cpus = affinity_processors();
    if (!cpus) {
        const long online = sysconf(_SC_NPROCESSORS_ONLN);
        if (online > 0) cpus = static_cast<uint64_t>(online);
    }
    return thread_count(cpus, std::getenv(kThreadCountVariable), read_file);
}

}  // namespace trellisk
