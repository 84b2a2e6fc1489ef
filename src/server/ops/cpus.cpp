// The CPUs allowed: the affinity mask and the cgroup's quota.
#include "server/ops/cpus.h"

#include <sched.h>

#include <algorithm>
#include <string>
#include <thread>

#include "common/number.h"
#include "server/ops/read_file.h"
#include "server/ops/tunables.h"

namespace natter::server {
namespace {

// Works out a CPU count from the affinity mask and the cgroup quotas, and from it the default
// number of history loops. A file that cannot be read becomes an empty text, which the parsers
// answer with nothing, so that it sets no limit.
std::string read_small_file(const std::string& path) {
  return read_file(path, kMostCgroupBytes).value_or(std::string());
}

}  // namespace

std::optional<unsigned> cpus_of_quota(std::string_view cpu_max) {
  while (!cpu_max.empty() && (cpu_max.back() == '\n' || cpu_max.back() == ' '))
    cpu_max.remove_suffix(1);
  const auto space = cpu_max.find(' ');
  if (space == std::string_view::npos) return std::nullopt;
  const auto quota = parse_number(cpu_max.substr(0, space));
  const auto period = parse_number(cpu_max.substr(space + 1));
  if (!quota || !period || *period == 0) return std::nullopt;  // "max": no quota
  // Rounded up, and at least one: 150000 and 100000 give 249999 / 100000 = 2.
  return static_cast<unsigned>(std::max<std::uint64_t>(1, (*quota + *period - 1) / *period));
}

std::optional<std::string_view> cgroup_path(std::string_view proc_cgroup) {
  while (!proc_cgroup.empty()) {
    const auto end = proc_cgroup.find('\n');
    const std::string_view line = proc_cgroup.substr(0, end);
    // The view points into the caller's text, which must outlive it.
    if (line.starts_with("0::")) return line.substr(3);
    if (end == std::string_view::npos) break;
    proc_cgroup.remove_prefix(end + 1);
  }
  return std::nullopt;
}

unsigned usable_cpus() {
  // hardware_concurrency() may return 0 when the count is unknown; this value stands if the mask
  // cannot be read.
  unsigned cpus = std::max(1U, std::thread::hardware_concurrency());
  cpu_set_t mask;
  CPU_ZERO(&mask);
  if (::sched_getaffinity(0, sizeof mask, &mask) == 0)
    cpus = static_cast<unsigned>(std::max(1, CPU_COUNT(&mask)));
  // The quota of the process's own cgroup, and of each one above it.
  const std::string cgroups = read_small_file("/proc/self/cgroup");
  if (auto path = cgroup_path(cgroups)) {
    std::string at(*path);
    for (;;) {
      if (auto quota = cpus_of_quota(read_small_file("/sys/fs/cgroup" + at + "/cpu.max")))
        cpus = std::min(cpus, *quota);
      if (at.empty() || at == "/") break;
      // Drops the last component: "/a/b" becomes "/a", then the empty string, whose cpu.max is
      // read before the loop ends.
      at.resize(at.rfind('/'));
    }
  }
  return cpus;
}

unsigned default_history_loops() {
  constexpr unsigned kFewestLoops = 1;
  // Clamped before the subtraction, so that one CPU cannot give zero loops: 1 CPU gives 2 - 1 = 1,
  // 8 give 7, and 64 give 17 - 1 = 16.
  return std::clamp(usable_cpus(), kFewestLoops + 1, kMostDefaultLoops + 1) - 1;
}

}  // namespace natter::server
