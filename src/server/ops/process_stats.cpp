// Reading this process's figures from /proc.
#include "server/ops/process_stats.h"

#include <dirent.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

#include "common/number.h"
#include "server/ops/read_file.h"
#include "server/ops/tunables.h"

namespace natter::server {

// Turns the kernel's text files under /proc into one snapshot of figures. read_process_stats()
// loads three files through read_text(), has parse_stat() pick the tick counts out of the
// process's own stat text, and scales ticks and pages by what sysconf reports. If one of the three
// cannot be opened or the stat text does not parse, there is no result; a missing boot time,
// descriptor list or limit only leaves its figure at 0.
std::optional<StatTicks> parse_stat(std::string_view text) {
  // pid (comm) state ppid ...: utime and stime are the 14th and 15th
  // fields, starttime the 22nd; the name ends at the last parenthesis.
  const auto close = text.rfind(')');
  if (close == std::string_view::npos) return std::nullopt;
  std::string_view rest = text.substr(close + 1);
  std::vector<std::uint64_t> fields;  // from the 3rd field on; state is skipped
  // Number of the last field taken: the state raises it from 2 to 3, and the loop ends once the
  // 22nd is read.
  int field = 2;
  while (!rest.empty() && field <= 22) {
    const auto start = rest.find_first_not_of(' ');
    if (start == std::string_view::npos) break;
    rest.remove_prefix(start);
    const auto end = std::min(rest.find(' '), rest.size());
    ++field;
    if (field >= 14) {
      const auto value = parse_number(rest.substr(0, end));
      if (!value) return std::nullopt;
      fields.push_back(*value);
    }
    rest.remove_prefix(end);
  }
  // Fields 14 to 22 make nine values, so starttime sits at index 22 - 14 = 8; a text that ends
  // sooner is refused.
  if (fields.size() < 9) return std::nullopt;
  return StatTicks{fields[0], fields[1], fields[8]};
}

namespace {

// The number that starts `text` (up to a space or a line feed), or none.
std::optional<std::uint64_t> leading_number(std::string_view text) {
  return parse_number(text.substr(0, std::min(text.find_first_of(" \n"), text.size())));
}

}  // namespace

std::optional<std::size_t> open_descriptors() {
  DIR* dir = ::opendir("/proc/self/fd");
  if (dir == nullptr) return std::nullopt;
  std::size_t count = 0;
  while (const dirent* entry = ::readdir(dir))
    if (entry->d_name[0] != '.') ++count;
  ::closedir(dir);
  return count - 1;  // the directory's own
}

std::optional<ProcessStats> read_process_stats() {
  const auto stat = read_file("/proc/self/stat", kMostProcBytes);
  const auto statm = read_file("/proc/self/statm", kMostProcBytes);
  const auto boot = read_file("/proc/stat", kMostProcBytes);
  if (!stat || !statm || !boot) return std::nullopt;
  const auto ticks = parse_stat(*stat);
  if (!ticks) return std::nullopt;
  const auto hertz = static_cast<double>(::sysconf(_SC_CLK_TCK));
  const auto page = static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE));
  ProcessStats stats;
  stats.cpu_seconds = static_cast<double>(ticks->user + ticks->system) / hertz;
  // statm: the size and the resident set, in pages.
  const std::string_view pages(*statm);
  const auto space = pages.find(' ');
  stats.virtual_bytes = leading_number(pages).value_or(0) * page;
  if (space != std::string_view::npos)
    stats.resident_bytes = leading_number(pages.substr(space + 1)).value_or(0) * page;
  const std::string_view boot_text(*boot);
  if (const auto btime = boot_text.find("\nbtime "); btime != std::string_view::npos) {
    if (const auto booted = leading_number(boot_text.substr(btime + 7)))
      stats.start_time_seconds =
          static_cast<double>(*booted) + static_cast<double>(ticks->start) / hertz;
  }
  stats.open_fds = open_descriptors().value_or(0);
  rlimit files{};
  if (::getrlimit(RLIMIT_NOFILE, &files) == 0) stats.max_fds = files.rlim_cur;
  return stats;
}

}  // namespace natter::server
