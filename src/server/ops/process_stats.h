// The process as every Prometheus client library shows it (CPU time,
// memory, descriptors, start time), read from /proc.
//
// Thread rules: none; read_process_stats() reads /proc on the caller's thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

namespace natter::server {

struct ProcessStats {
  double cpu_seconds = 0;
  std::uint64_t resident_bytes = 0;
  std::uint64_t virtual_bytes = 0;
  std::uint64_t open_fds = 0;
  std::uint64_t max_fds = 0;
  double start_time_seconds = 0;  // since the epoch
};
// This process's, now; nothing where /proc cannot be read.
std::optional<ProcessStats> read_process_stats();
// The descriptors this process holds now; none without /proc.
std::optional<std::size_t> open_descriptors();
// The CPU ticks and start time (in ticks since boot) that /proc/PID/stat
// gives, from its text: the fields after the command name, which may hold
// spaces and parentheses of its own.
struct StatTicks {
  std::uint64_t user = 0;
  std::uint64_t system = 0;
  std::uint64_t start = 0;
};
std::optional<StatTicks> parse_stat(std::string_view text);

}  // namespace natter::server
