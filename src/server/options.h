// natter-server's command line.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace natter::server {

// The size field has ten digits, so no history may be longer than this.
inline constexpr std::uint64_t kMaxHistoryBytes = 9'999'999'999ULL;

struct Options {
  bool help = false;
  // Empty: the default endpoint, on 127.0.0.1 and ::1 where each exists.
  std::string listen{};
  std::uint64_t max_history = kMaxHistoryBytes;
  std::chrono::milliseconds stall_timeout{10'000};
};

inline constexpr std::string_view kUsage =
    "Usage: natter-server [--listen HOST:PORT] [--max-history BYTES] [--stall-timeout MS]\n"
    "\n"
    "Serves one in-memory chat history to natter clients.\n"
    "\n"
    "  --listen HOST:PORT     where to listen (default: localhost:11234, that is\n"
    "                         127.0.0.1 and ::1); HOST may be a name or an address,\n"
    "                         an IPv6 address in brackets\n"
    "  --max-history BYTES    refuse posts that would make the history longer\n"
    "                         (default and most: 9999999999)\n"
    "  --stall-timeout MS     drop a client that makes no progress for this long\n"
    "                         (default: 10000)\n"
    "  --help                 show this text\n"
    "\n"
    "SIGINT or SIGTERM stop the server with status 0.\n";

// The options, or the one line that says what is wrong with the arguments.
std::expected<Options, std::string> parse_options(const std::vector<std::string_view>& args);

}  // namespace natter::server
