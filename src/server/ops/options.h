// natter-server's command line: what each option means, its limits, and the
// usage text. Pure parsing; nothing here touches the system.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "server/address/network.h"

namespace natter::server {

// The size field has ten digits, so no history may be longer than this.
inline constexpr std::uint64_t kMaxHistoryBytes = 9'999'999'999ULL;
// natter gives up on a receive that waits this long; a hold must end well before.
inline constexpr std::chrono::milliseconds kMaxHold{8'000};
// How long an answer given within --quiet of a change waits for others to
// share it: a few hundred answers a second for a client that polls flat out
// while posts pour in, and no more than a moment for anyone.
inline constexpr std::chrono::milliseconds kQuietBatch{2};

// Where a Redis server or a sentinel listens: a host and port, or (for
// Redis) a Unix socket's path.
struct RedisAddress {
  std::string host;  // a name or an address, an IPv6 one without brackets
  std::uint16_t port = 6379;
  std::string path;  // a Unix socket instead, when not empty
  // "HOST:PORT", "[IPv6]:PORT" or the path, as the log shows it.
  std::string label() const;
};

// "HOST:PORT" or "[IPv6]:PORT"; `allow_path` also takes a path that begins
// with a slash. The error is the complaint about the text.
std::expected<RedisAddress, std::string> parse_redis_address(std::string_view text,
                                                             bool allow_path);

struct Options {
  bool help = false;
  bool version = false;
  // Empty: the default endpoint, on 127.0.0.1 and ::1 where each exists.
  std::string listen{};
  // Peers that may connect; empty means loopback only.
  std::vector<Network> allow{};
  // Balancers whose connections begin with a PROXY header: the address it
  // carries stands for the peer, --allow included.
  std::vector<Network> proxy_from{};
  std::string history_file{};
  std::string config{};                 // the options file, read after the command line
  std::string pid_file{};               // where the serving program's pid is kept; empty for none
  std::string admin{};                  // the admin socket's path (natter-admin); empty for none
  std::optional<RedisAddress> redis{};  // a Redis whose stream holds the history
  std::string redis_key = "natter:history";
  std::uint64_t redis_max_entries = 0;  // 0 keeps every entry
  // The history file is compacted past twice this (its newest part kept);
  // 0 lets it grow.
  std::uint64_t history_max_bytes = 0;
  // Paths of files whose first line is a password; never the password itself.
  std::string redis_password_file{};
  std::string redis_user{};                     // an ACL user; empty for the default one
  std::vector<RedisAddress> redis_sentinels{};  // ask these where the master is
  std::string redis_master{};                   // the master's name there
  std::string sentinel_password_file{};
  std::uint64_t redis_replicas = 0;  // replicas that must hold a line before it shows

  std::uint64_t keep_lines = 1000;
  std::uint64_t max_history = 64ULL << 20;  // bytes of the kept lines
  std::uint64_t max_post = 1ULL << 20;
  std::uint64_t max_pending = 64ULL << 20;  // bytes of all posts still arriving
  std::uint64_t max_per_address = 64;
  // Posts a second per sender, after a burst; 0 turns the rate off. One
  // sender needs (100 - 20) / 5 = 16 s to replace the 100 lines a natter
  // shows, while a paste of 20 lines goes through at once.
  std::uint64_t post_rate = 5;
  std::uint64_t post_burst = 20;
  // Posts of one sender that may wait for the rate, read and not yet
  // stored: a paste of 1,000 lines goes through whole, slowed.
  std::uint64_t max_waiting = 1000;
  std::uint64_t ipv6_prefix = 64;  // an IPv6 peer counts as its /64
  std::string metrics{};           // HOST:PORT of the metrics listener; empty for none
  // Bytes of old history blocks that replies in progress may keep alive;
  // 0 until parsed: then twice --max-history.
  std::uint64_t max_reply_memory = 0;

  std::chrono::milliseconds stall_timeout{10'000};
  std::uint64_t min_rate = 100;  // bytes per second, over every window of a few seconds
  // Only a request whose natter has the newest history is held, so the hold
  // can be long: an idle natter costs a connection a hold, and it is that
  // connection's cost (nearly all of it the kernel's) that an idle server
  // pays. 7 s leaves natter's 10 s receive limit 3 s for the path.
  std::chrono::milliseconds hold{7'000};
  std::chrono::milliseconds quiet{20};
  std::uint64_t history_loops = 0;  // 0: one fewer than the cores, 1 to 16
};

// The --help text, with the defaults and limits as the code has them.
std::string usage();

// The options, or the one line that says what is wrong with the arguments.
std::expected<Options, std::string> parse_options(const std::vector<std::string_view>& args);

}  // namespace natter::server
