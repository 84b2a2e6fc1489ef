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

inline constexpr std::string_view kUsage =
    "Usage: natter-server [OPTION]...\n"
    "\n"
    "Serves one chat history to natter clients.\n"
    "\n"
    "  --listen HOST:PORT       where to listen (default: localhost:11234, that is\n"
    "                           127.0.0.1 and ::1); HOST may be a name or an address,\n"
    "                           an IPv6 address in brackets\n"
    "  --allow NETWORK          let in peers from NETWORK (an address, or address/bits,\n"
    "                           IPv4 or IPv6); repeatable; without it only loopback\n"
    "  --proxy-from NETWORK     a load balancer in NETWORK begins each connection with\n"
    "                           a PROXY header (version 1 or 2), whose client address\n"
    "                           then stands for the peer, --allow included; a\n"
    "                           connection from there without one is closed;\n"
    "                           repeatable (default: none)\n"
    "  --history-file PATH      keep the history in PATH, one line per post, synced\n"
    "                           to disk before anyone is shown it (default: memory)\n"
    "  --history-max-bytes BYTES\n"
    "                           keep the history file within about twice BYTES: past\n"
    "                           it, its newest BYTES (and every kept line) are copied\n"
    "                           to a new file that replaces it (default 0: no bound)\n"
    "  --redis HOST:PORT        keep the history in a Redis stream, shared with every\n"
    "                           natter-server that names the same stream\n"
    "  --redis-key KEY          the stream's key (default: natter:history)\n"
    "  --redis-max-entries N    trim the stream to about N entries (default: keep all)\n"
    "  --redis PATH             the same through a Unix socket (a path that begins\n"
    "                           with /)\n"
    "  --redis-password-file F  authenticate with the first line of F\n"
    "  --redis-user NAME        authenticate as this ACL user (default: the default one)\n"
    "  --redis-sentinel HOST:PORT  ask this sentinel where the master is; repeatable,\n"
    "                           in place of --redis, with --redis-master\n"
    "  --redis-master NAME      the master's name at the sentinels\n"
    "  --sentinel-password-file F  authenticate to the sentinels with F's first line\n"
    "  --redis-replicas N       show a line only once N replicas hold it, and refuse a\n"
    "                           post that N replicas do not confirm (default: 0)\n"
    "  --keep-lines N           lines kept and served, at least 100 (default: 1000)\n"
    "  --max-history BYTES      most bytes kept; older lines go first (default: 64 MiB)\n"
    "  --max-post BYTES         refuse a longer post (default: 1 MiB; 0 to below\n"
    "                           --max-history, at most --max-pending)\n"
    "  --max-pending BYTES      most bytes of posts still arriving; past it the server\n"
    "                           stops reading them for a while (default: 64 MiB)\n"
    "  --max-per-address N      connections served at once per peer address; more\n"
    "                           wait for a seat (default: 64)\n"
    "  --post-rate N            posts a second from one sender (a login the kernel\n"
    "                           names, else an address), after a burst; posts over\n"
    "                           it are read and stored later, 0 turns it off\n"
    "                           (default: 5)\n"
    "  --post-burst N           posts one sender may make at once (default: 20)\n"
    "  --max-waiting N          posts of one sender that may wait for the rate; past\n"
    "                           it, or past --max-pending / 64 bytes, more are refused\n"
    "                           (default: 1000)\n"
    "  --ipv6-prefix BITS       count an IPv6 peer by this prefix for every per-address\n"
    "                           rule, 16 to 128 (default: 64)\n"
    "  --max-reply-memory BYTES most bytes of older history that slow replies may keep;\n"
    "                           past it the slowest are dropped (default: twice\n"
    "                           --max-history)\n"
    "  --stall-timeout MS       drop a client that makes no progress this long\n"
    "                           (default: 10000)\n"
    "  --min-rate BYTES         drop a post or reply slower than this many bytes a\n"
    "                           second over any 3 s (default: 100)\n"
    "  --hold MS                hold a request whose natter has the newest history up to\n"
    "                           this long, 0 to 8000; 0 answers every request at once\n"
    "                           (default: 7000)\n"
    "  --quiet MS               while the history changed less than this long ago, an\n"
    "                           answer given at once waits 2 ms for others to share it\n"
    "                           (default: 20)\n"
    "  --history-loops N        threads that accept and answer history requests, 1 to 64\n"
    "                           (default: one fewer than the CPUs it may use, 1 to 16)\n"
    "  --config PATH            read more options from PATH, one a line as NAME VALUE\n"
    "                           (post-rate 5), after these, at the start and at\n"
    "                           every reload; # starts a comment\n"
    "  --pid-file PATH          keep the pid of the program that serves in PATH, the\n"
    "                           new one's after a reload; removed at a stop\n"
    "  --metrics HOST:PORT      serve /metrics (Prometheus) and /healthz there, to\n"
    "                           loopback and the peers --allow lets in (default: none)\n"
    "  --admin PATH             take natter-admin's commands (bans, removals) on a\n"
    "                           Unix socket at PATH, for this server's user alone\n"
    "                           (default: none)\n"
    "  --help                   show this text\n"
    "  --version                show the version\n"
    "\n"
    "SIGINT, SIGTERM or SIGQUIT stop the server with status 0, once it has answered\n"
    "the requests it holds and stored the posts that have arrived. SIGHUP reloads:\n"
    "it stores what has arrived and starts the program at the path it was started\n"
    "from beside itself, with the same arguments, sockets and history; once that\n"
    "one serves, this one answers what it holds and leaves, and no natter notices.\n"
    "If the new program cannot serve, this one serves on. SIGUSR1 and SIGUSR2 are\n"
    "logged and ignored. Under systemd it takes its listening sockets from\n"
    "LISTEN_FDS and tells NOTIFY_SOCKET when it is ready.\n";

// The options, or the one line that says what is wrong with the arguments.
std::expected<Options, std::string> parse_options(const std::vector<std::string_view>& args);

}  // namespace natter::server
