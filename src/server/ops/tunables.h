// What an operator sets and sees: the fixed limits behind it, each with its
// reason. The limits of each option are in the options' table
// (options.cpp), the quiet batch and the longest hold beside them
// (options.h), a reload's time to be ready in ops/handover.h.
//
// Thread rules: none; constants.
#pragma once

#include <chrono>
#include <cstddef>

namespace natter::server {

// A scrape's request head must have come whole within a second (a monitor
// sends it with the connection), and its answer been taken within two, so
// that slow or silent peers cannot hold the metrics listener.
inline constexpr std::chrono::milliseconds kRequestWithin{1'000};
inline constexpr std::chrono::milliseconds kAnswerWithin{2'000};
// A request head larger than this is no monitor's.
inline constexpr std::size_t kMostRequestBytes = std::size_t{8} * 1024;
// How long the log's destructor waits for the writer to finish: a stop is
// never held up for long by a log nobody reads.
inline constexpr std::chrono::milliseconds kLastWords{500};
// How often the writer looks for seconds that are over, while lines are
// held back, so that each summary comes within a quarter second of its end.
inline constexpr std::chrono::milliseconds kSummaryTick{250};
// Far beyond any list of options: a file this long is not one.
inline constexpr std::size_t kMostConfigBytes = std::size_t{1} << 20;
// Far more than /proc/self/stat, statm or /proc/stat take on any machine.
inline constexpr std::size_t kMostProcBytes = std::size_t{1} << 20;
// Far more than a cgroup path or a quota takes.
inline constexpr std::size_t kMostCgroupBytes = std::size_t{64} * 1024;

}  // namespace natter::server
