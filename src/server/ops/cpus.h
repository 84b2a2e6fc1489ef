// How many CPUs this process may use, for the default number of loops: the
// CPUs of its affinity mask (taskset, a unit's CPUAffinity=), fewer when its
// cgroup has a CPU quota (a unit's CPUQuota=, a container's limit), never the
// machine's count alone.
//
// Thread rules: none; usable_cpus() reads /proc and /sys.
#pragma once

#include <optional>
#include <string_view>

namespace natter::server {

unsigned usable_cpus();

// History loops by default: one for each CPU the process may use but the
// one the main loop takes; at least one, and at most kMostDefaultLoops
// (--history-loops goes to 64), so that a large machine's default stays
// among the counts the loops were built and measured for.
inline constexpr unsigned kMostDefaultLoops = 16;
unsigned default_history_loops();

// The CPUs that a cgroup v2 cpu.max text allows, rounded up: "150000 100000"
// is 2; "max 100000" sets no quota; nothing when it cannot be read.
std::optional<unsigned> cpus_of_quota(std::string_view cpu_max);

// The cgroup v2 path in a /proc/self/cgroup text ("0::/system.slice/x"), or
// nothing when the process is in no v2 hierarchy.
std::optional<std::string_view> cgroup_path(std::string_view proc_cgroup);

}  // namespace natter::server
