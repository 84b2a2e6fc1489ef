// Parsing of natter-server's arguments: one table of numeric options, each with
// its range, so that every limit is checked in one place.
#include "server/ops/options.h"

#include <algorithm>
#include <array>
#include <cstdlib>
#include <optional>
#include <utility>

#include "common/endpoint.h"
#include "common/number.h"
#include "server/loop/tunables.h"
#include "server/ops/cpus.h"

namespace natter::server {
namespace {

// Turns the argument list into an Options value or one line of error text, and builds the help
// text. parse_options() walks the arguments in order, checks a numeric value against its row in
// kNumeric and passes Redis addresses to parse_redis_address(); once the whole list is read it
// checks the limits that depend on each other. usage() takes its bounds from the same table and
// its defaults from a fresh Options, so the help and the checks cannot drift apart there.
// RedisAddress::label() is the way back from a parsed address to text. No state is kept between
// calls.
struct NumericOption {
  std::string_view name;
  std::uint64_t min;
  std::uint64_t max;
  // A row sets one of these two member pointers and leaves the other null; parse_options() writes
  // through the one that is set. Plain counts give the fourth initializer, durations pass nullptr
  // there and give a fifth.
  std::uint64_t Options::*count = nullptr;
  std::chrono::milliseconds Options::*duration = nullptr;
};

// Both bounds are inclusive, and a duration's bounds are in milliseconds. A minimum of 0 lets an
// option take zero as a value of its own, as --hold does. --max-reply-memory starts at 1, so a
// zero in that field can only mean that the option was not given, which the end of parse_options()
// relies on.
constexpr std::array kNumeric{
    NumericOption{"--keep-lines", 100, 10'000'000, &Options::keep_lines},
    NumericOption{"--max-history", 1, kMaxHistoryBytes, &Options::max_history},
    NumericOption{"--max-post", 0, kMaxHistoryBytes, &Options::max_post},
    NumericOption{"--max-pending", 1, 1ULL << 40, &Options::max_pending},
    NumericOption{"--max-per-address", 1, 1'000'000, &Options::max_per_address},
    NumericOption{"--max-reply-memory", 1, 1ULL << 40, &Options::max_reply_memory},
    NumericOption{"--post-rate", 0, 1'000'000, &Options::post_rate},
    NumericOption{"--post-burst", 1, 1'000'000, &Options::post_burst},
    NumericOption{"--max-waiting", 1, 1'000'000, &Options::max_waiting},
    NumericOption{"--ipv6-prefix", 16, 128, &Options::ipv6_prefix},
    NumericOption{"--min-rate", 0, 1ULL << 30, &Options::min_rate},
    NumericOption{"--redis-max-entries", 0, 1ULL << 40, &Options::redis_max_entries},
    NumericOption{"--history-max-bytes", 0, 1ULL << 50, &Options::history_max_bytes},
    NumericOption{"--redis-replicas", 0, 16, &Options::redis_replicas},
    NumericOption{"--history-loops", 1, 64, &Options::history_loops},
    NumericOption{"--stall-timeout", 1, 3'600'000, nullptr, &Options::stall_timeout},
    NumericOption{"--hold", 0, static_cast<std::uint64_t>(kMaxHold.count()), nullptr,
                  &Options::hold},
    NumericOption{"--quiet", 0, static_cast<std::uint64_t>(kMaxHold.count()), nullptr,
                  &Options::quiet},
};

}  // namespace

namespace {

// The usage text with {name} where the code's own figure goes.
constexpr std::string_view kUsageText =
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
    "  --keep-lines N           lines kept and served, at least {keep_lines_min} (default: "
    "{keep_lines})\n"
    "  --max-history BYTES      most bytes kept; older lines go first (default: {max_history})\n"
    "  --max-post BYTES         refuse a longer post (default: {max_post}; 0 to below\n"
    "                           --max-history, at most --max-pending)\n"
    "  --max-pending BYTES      most bytes of posts still arriving; past it the server\n"
    "                           stops reading them for a while (default: {max_pending})\n"
    "  --max-per-address N      connections served at once per peer address; more\n"
    "                           wait for a seat (default: {max_per_address})\n"
    "  --post-rate N            posts a second from one sender (a login the kernel\n"
    "                           names, else an address), after a burst; posts over\n"
    "                           it are read and stored later, 0 turns it off\n"
    "                           (default: {post_rate})\n"
    "  --post-burst N           posts one sender may make at once (default: {post_burst})\n"
    "  --max-waiting N          posts of one sender that may wait for the rate; past\n"
    "                           it, or past --max-pending / 64 bytes, more are refused\n"
    "                           (default: {max_waiting})\n"
    "  --ipv6-prefix BITS       count an IPv6 peer by this prefix for every per-address\n"
    "                           rule, {ipv6_min} to {ipv6_max} (default: {ipv6_prefix})\n"
    "  --max-reply-memory BYTES most bytes of older history that slow replies may keep;\n"
    "                           past it the slowest are dropped (default: twice\n"
    "                           --max-history)\n"
    "  --stall-timeout MS       drop a client that makes no progress this long\n"
    "                           (default: {stall_timeout})\n"
    "  --min-rate BYTES         drop a post or reply slower than this many bytes a\n"
    "                           second over any {rate_window} (default: {min_rate})\n"
    "  --hold MS                hold a request whose natter has the newest history up to\n"
    "                           this long, 0 to {hold_max}; 0 answers every request at once\n"
    "                           (default: {hold})\n"
    "  --quiet MS               while the history changed less than this long ago, an\n"
    "                           answer given at once waits {quiet_batch} for others to share it\n"
    "                           (default: {quiet})\n"
    "  --history-loops N        threads that accept and answer history requests, 1 to {loops_max}\n"
    "                           (default: one fewer than the CPUs it may use, 1 to "
    "{loops_default_max})\n"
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

// Finds a row by its exact name, dashes included, for the bounds that usage() prints. The
// reference stays valid after the return because the table has static storage.
const NumericOption& numeric(std::string_view name) {
  for (const NumericOption& option : kNumeric)
    if (option.name == name) return option;
  // Renaming or removing a row that usage() asks for ends the program here when the help is built,
  // rather than printing a wrong bound.
  std::abort();  // every name asked for is in the table
}

// The shift divides by 1,048,576 and drops the remainder: 1,572,864 bytes print as 1 MiB, and
// anything below 1,048,576 as 0 MiB. A default that is not a whole number of MiB would therefore
// be shown too small.
std::string mib(std::uint64_t bytes) { return std::to_string(bytes >> 20) + " MiB"; }

}  // namespace

std::string usage() {
  // A value-free Options carries the defaults of its member initializers, the same starting point
  // parse_options() uses, so a default changed there shows up in the help without an edit here.
  const Options defaults;
  // The braces are part of each name, so {hold} cannot match inside {hold_max}, nor {keep_lines}
  // inside {keep_lines_min}; the order of the rows does not matter.
  const std::pair<std::string_view, std::string> figures[] = {
      {"{keep_lines}", std::to_string(defaults.keep_lines)},
      {"{keep_lines_min}", std::to_string(numeric("--keep-lines").min)},
      {"{max_history}", mib(defaults.max_history)},
      {"{max_post}", mib(defaults.max_post)},
      {"{max_pending}", mib(defaults.max_pending)},
      {"{max_per_address}", std::to_string(defaults.max_per_address)},
      {"{post_rate}", std::to_string(defaults.post_rate)},
      {"{post_burst}", std::to_string(defaults.post_burst)},
      {"{max_waiting}", std::to_string(defaults.max_waiting)},
      {"{ipv6_min}", std::to_string(numeric("--ipv6-prefix").min)},
      {"{ipv6_max}", std::to_string(numeric("--ipv6-prefix").max)},
      {"{ipv6_prefix}", std::to_string(defaults.ipv6_prefix)},
      {"{stall_timeout}", std::to_string(defaults.stall_timeout.count())},
      {"{rate_window}", std::to_string(kRateWindow.count() / 1000) + " s"},
      {"{min_rate}", std::to_string(defaults.min_rate)},
      {"{hold_max}", std::to_string(kMaxHold.count())},
      {"{hold}", std::to_string(defaults.hold.count())},
      {"{quiet_batch}", std::to_string(kQuietBatch.count()) + " ms"},
      {"{quiet}", std::to_string(defaults.quiet.count())},
      {"{loops_max}", std::to_string(numeric("--history-loops").max)},
      {"{loops_default_max}", std::to_string(kMostDefaultLoops)},
  };
  std::string text(kUsageText);
  for (const auto& [name, figure] : figures) {
    // Each search starts from the beginning, so earlier replacements of another length do no harm.
    // Only the first occurrence is replaced: a placeholder used twice in the text would keep its
    // second copy in braces, and so would one without a row above.
    const auto at = text.find(name);
    if (at != std::string::npos) text.replace(at, name.size(), figure);
  }
  return text;
}

// A non-empty path wins over host and port, since a socket address leaves those two empty and
// zero.
std::string RedisAddress::label() const {
  if (!path.empty()) return path;
  // The host is stored without brackets, so a colon in it marks an IPv6 address and the brackets
  // are put back: host ::1 with port 6379 gives [::1]:6379, which parse_redis_address() reads
  // again.
  const bool v6 = host.find(':') != std::string::npos;
  return (v6 ? "[" + host + "]" : host) + ":" + std::to_string(port);
}

// Splits at the last colon, takes brackets off the host, and then judges all the parts in one
// test. The error holds the accepted forms and the text given; the caller puts the option's name
// in front.
std::expected<RedisAddress, std::string> parse_redis_address(std::string_view text,
                                                             bool allow_path) {
  // Tested before any colon is looked for, so a socket path that contains one stays whole. A
  // sentinel is asked for with allow_path false and does not take this way.
  if (allow_path && text.starts_with('/')) return RedisAddress{{}, 0, std::string(text)};
  const auto colon = text.rfind(':');
  // No colon leaves the port empty, which the test below refuses: there is no default port.
  const auto port =
      colon == std::string_view::npos ? std::nullopt : parse_port(text.substr(colon + 1));
  std::string_view host = colon == std::string_view::npos ? text : text.substr(0, colon);
  // The size test keeps a lone [ from counting as both brackets, which would make size() - 2 wrap
  // around. The text []:6379 passes here with an empty host and is refused below.
  const bool bracketed = host.size() >= 2 && host.front() == '[' && host.back() == ']';
  if (bracketed) host = host.substr(1, host.size() - 2);
  // An IPv6 address needs its brackets, or its last group would be the port.
  const bool bare_v6 = !bracketed && host.find(':') != std::string_view::npos;
  // For [::1]:6379 the host is ::1 and the port 6379, and it passes. For a bare ::1 the last colon
  // makes 1 the port and leaves a single colon as the host, so bare_v6 refuses it. Brackets around
  // anything but an IPv6 address, such as a name, are refused too.
  if (!port || host.empty() || bare_v6 || (bracketed && !parse_ipv6(host)))
    return std::unexpected(
        std::string(allow_path ? "HOST:PORT, [IPv6]:PORT or a path" : "HOST:PORT or [IPv6]:PORT") +
        ": " + std::string(text));
  return RedisAddress{std::string(host), *port, {}};
}

// Expects the arguments without the program's name, since the first element is already read as an
// option. The first error ends the parse. A single-valued option given again replaces its earlier
// value, while --allow, --proxy-from and --redis-sentinel add to their lists.
std::expected<Options, std::string> parse_options(const std::vector<std::string_view>& args) {
  Options options;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string_view arg = args[i];
    // Only a flag is set and the loop goes on, so a mistake elsewhere in the arguments is still
    // reported as an error even when help was asked for. The same holds for --version.
    if (arg == "--help" || arg == "-h") {
      options.help = true;
      continue;
    }
    if (arg == "--version") {
      options.version = true;
      continue;
    }
    // Stays null for an option that is not in the table; within this function the name hides the
    // lookup function numeric() above.
    const NumericOption* numeric = nullptr;
    for (const auto& candidate : kNumeric)
      if (candidate.name == arg) numeric = &candidate;
    // A name added here needs a branch of its own below: the closing else takes whatever is left
    // as numeric and dereferences the row pointer, which is null for these.
    const bool text = arg == "--listen" || arg == "--allow" || arg == "--proxy-from" ||
                      arg == "--history-file" || arg == "--redis" || arg == "--redis-key" ||
                      arg == "--metrics" || arg == "--redis-password-file" ||
                      arg == "--redis-user" || arg == "--redis-sentinel" ||
                      arg == "--redis-master" || arg == "--sentinel-password-file" ||
                      arg == "--pid-file" || arg == "--config" || arg == "--admin";
    // Comes before the test for a missing value, so an unknown last argument is reported as
    // unknown. Names match whole, so --listen=HOST:PORT is unknown as well.
    if (numeric == nullptr && !text) {
      return std::unexpected("unknown argument: " + std::string(arg));
    }
    if (i + 1 == args.size()) return std::unexpected(std::string(arg) + " needs a value");
    // Steps over the value, so that the loop does not read it as an option. Whatever follows is
    // taken as it stands: --pid-file --help sets the path to --help.
    const std::string_view value = args[++i];
    if (arg == "--listen") {
      options.listen = value;
    } else if (arg == "--history-file") {
      if (value.empty()) return std::unexpected("--history-file needs a path");
      options.history_file = value;
    } else if (arg == "--config") {
      if (value.empty()) return std::unexpected("--config needs a path");
      // Only the path is recorded; this function does not open the file, so its checks cover the
      // arguments it was passed.
      options.config = value;
    } else if (arg == "--pid-file") {
      if (value.empty()) return std::unexpected("--pid-file needs a path");
      options.pid_file = value;
    } else if (arg == "--admin") {
      if (value.empty()) return std::unexpected("--admin needs a path");
      options.admin = value;
    } else if (arg == "--redis" || arg == "--redis-sentinel") {
      auto address = parse_redis_address(value, arg == "--redis");
      if (!address) return std::unexpected(std::string(arg) + " takes " + address.error());
      if (arg == "--redis") {
        options.redis = std::move(*address);
      } else {
        options.redis_sentinels.push_back(std::move(*address));
      }
    } else if (arg == "--redis-password-file" || arg == "--sentinel-password-file") {
      // An empty value is refused because the checks after the loop read an empty string as the
      // option not being given. The user and master names below follow the same rule.
      if (value.empty()) return std::unexpected(std::string(arg) + " needs a path");
      (arg == "--redis-password-file" ? options.redis_password_file
                                      : options.sentinel_password_file) = value;
    } else if (arg == "--redis-user" || arg == "--redis-master") {
      if (value.empty()) return std::unexpected(std::string(arg) + " needs a name");
      (arg == "--redis-user" ? options.redis_user : options.redis_master) = value;
    } else if (arg == "--metrics") {
      if (value.empty()) return std::unexpected("--metrics needs HOST:PORT");
      options.metrics = value;  // resolved at start, as --listen is
    } else if (arg == "--redis-key") {
      if (value.empty()) return std::unexpected("--redis-key needs a key");
      options.redis_key = value;
    } else if (arg == "--allow" || arg == "--proxy-from") {
      auto network = parse_network(value);
      if (!network)
        return std::unexpected(std::string(arg) + " " + std::string(value) + ": " +
                               network.error());
      (arg == "--allow" ? options.allow : options.proxy_from).push_back(*network);
    } else {
      const auto number = parse_number(value);
      // Text that is not a number and a number out of range get the same message, with the bounds
      // from the row: --ipv6-prefix 15 is answered with a whole number from 16 to 128.
      if (!number || *number < numeric->min || *number > numeric->max) {
        return std::unexpected(std::string(arg) + " takes a whole number from " +
                               std::to_string(numeric->min) + " to " +
                               std::to_string(numeric->max) + ": " + std::string(value));
      }
      if (numeric->count != nullptr) options.*(numeric->count) = *number;
      if (numeric->duration != nullptr)
        options.*(numeric->duration) = std::chrono::milliseconds(*number);
    }
  }
  // Limits that only make sense together.
  const bool sentinels = !options.redis_sentinels.empty();
  // These checks wait until the loop is done, so the order of the arguments makes no difference,
  // and they see defaults as well as given values.
  if (options.redis && sentinels)
    return std::unexpected("--redis and --redis-sentinel cannot be used together");
  // True when exactly one of the two is present: sentinels without a master's name, or a name
  // without sentinels. Both or neither pass.
  if (sentinels != !options.redis_master.empty())
    return std::unexpected("--redis-sentinel and --redis-master go together");
  const bool redis = options.redis || sentinels;
  if (redis && !options.history_file.empty())
    return std::unexpected("--redis and --history-file cannot be used together");
  // Replicas count as given only when not zero, so an explicit --redis-replicas 0 is accepted
  // without Redis.
  if (!redis && (!options.redis_password_file.empty() || !options.redis_user.empty() ||
                 options.redis_replicas != 0))
    return std::unexpected(
        "--redis-password-file, --redis-user and --redis-replicas need --redis or "
        "--redis-sentinel");
  if (!options.sentinel_password_file.empty() && !sentinels)
    return std::unexpected("--sentinel-password-file needs --redis-sentinel");
  // Equal values pass. A hold of 0 skips the comparison, so turning holding off does not also
  // require lowering --quiet.
  if (options.hold.count() != 0 && options.quiet > options.hold)
    return std::unexpected("--quiet may not be longer than --hold");
  // Strictly below, so that one post of the greatest size does not fill the whole history. As
  // defaults take part, a small --max-history on its own is refused when the default --max-post is
  // not below it.
  if (options.max_post >= options.max_history)
    return std::unexpected("--max-post must be below --max-history");
  // Equality is allowed here, unlike above: a single post of the greatest size may use up the
  // whole pending allowance.
  if (options.max_post > options.max_pending)
    return std::unexpected("--max-post may not be above --max-pending");
  // Filled in last, from the final --max-history: 1,048,576 bytes there give 2,097,152 here. A
  // value that was given is never zero and stays as it is.
  if (options.max_reply_memory == 0) options.max_reply_memory = 2 * options.max_history;
  return options;
}

}  // namespace natter::server
