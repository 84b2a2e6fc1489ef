// Parsing of natter-server's arguments: one table of numeric options, each with
// its range, so that every limit is checked in one place.
#include "server/ops/options.h"

#include <algorithm>
#include <array>
#include <optional>

#include "common/endpoint.h"
#include "common/number.h"

namespace natter::server {
namespace {

struct NumericOption {
  std::string_view name;
  std::uint64_t min;
  std::uint64_t max;
  std::uint64_t Options::*count = nullptr;
  std::chrono::milliseconds Options::*duration = nullptr;
};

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

std::string RedisAddress::label() const {
  if (!path.empty()) return path;
  const bool v6 = host.find(':') != std::string::npos;
  return (v6 ? "[" + host + "]" : host) + ":" + std::to_string(port);
}

std::expected<RedisAddress, std::string> parse_redis_address(std::string_view text,
                                                             bool allow_path) {
  if (allow_path && text.starts_with('/')) return RedisAddress{{}, 0, std::string(text)};
  const auto colon = text.rfind(':');
  const auto port =
      colon == std::string_view::npos ? std::nullopt : parse_port(text.substr(colon + 1));
  std::string_view host = colon == std::string_view::npos ? text : text.substr(0, colon);
  const bool bracketed = host.size() >= 2 && host.front() == '[' && host.back() == ']';
  if (bracketed) host = host.substr(1, host.size() - 2);
  // An IPv6 address needs its brackets, or its last group would be the port.
  const bool bare_v6 = !bracketed && host.find(':') != std::string_view::npos;
  if (!port || host.empty() || bare_v6 || (bracketed && !parse_ipv6(host)))
    return std::unexpected(
        std::string(allow_path ? "HOST:PORT, [IPv6]:PORT or a path" : "HOST:PORT or [IPv6]:PORT") +
        ": " + std::string(text));
  return RedisAddress{std::string(host), *port, {}};
}

std::expected<Options, std::string> parse_options(const std::vector<std::string_view>& args) {
  Options options;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string_view arg = args[i];
    if (arg == "--help" || arg == "-h") {
      options.help = true;
      continue;
    }
    if (arg == "--version") {
      options.version = true;
      continue;
    }
    const NumericOption* numeric = nullptr;
    for (const auto& candidate : kNumeric)
      if (candidate.name == arg) numeric = &candidate;
    const bool text = arg == "--listen" || arg == "--allow" || arg == "--proxy-from" ||
                      arg == "--history-file" || arg == "--redis" || arg == "--redis-key" ||
                      arg == "--metrics" || arg == "--redis-password-file" ||
                      arg == "--redis-user" || arg == "--redis-sentinel" ||
                      arg == "--redis-master" || arg == "--sentinel-password-file" ||
                      arg == "--pid-file" || arg == "--config" || arg == "--admin";
    if (numeric == nullptr && !text) {
      return std::unexpected("unknown argument: " + std::string(arg));
    }
    if (i + 1 == args.size()) return std::unexpected(std::string(arg) + " needs a value");
    const std::string_view value = args[++i];
    if (arg == "--listen") {
      options.listen = value;
    } else if (arg == "--history-file") {
      if (value.empty()) return std::unexpected("--history-file needs a path");
      options.history_file = value;
    } else if (arg == "--config") {
      if (value.empty()) return std::unexpected("--config needs a path");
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
  if (options.redis && sentinels)
    return std::unexpected("--redis and --redis-sentinel cannot be used together");
  if (sentinels != !options.redis_master.empty())
    return std::unexpected("--redis-sentinel and --redis-master go together");
  const bool redis = options.redis || sentinels;
  if (redis && !options.history_file.empty())
    return std::unexpected("--redis and --history-file cannot be used together");
  if (!redis && (!options.redis_password_file.empty() || !options.redis_user.empty() ||
                 options.redis_replicas != 0))
    return std::unexpected(
        "--redis-password-file, --redis-user and --redis-replicas need --redis or "
        "--redis-sentinel");
  if (!options.sentinel_password_file.empty() && !sentinels)
    return std::unexpected("--sentinel-password-file needs --redis-sentinel");
  if (options.hold.count() != 0 && options.quiet > options.hold)
    return std::unexpected("--quiet may not be longer than --hold");
  if (options.max_post >= options.max_history)
    return std::unexpected("--max-post must be below --max-history");
  if (options.max_post > options.max_pending)
    return std::unexpected("--max-post may not be above --max-pending");
  if (options.max_reply_memory == 0) options.max_reply_memory = 2 * options.max_history;
  return options;
}

}  // namespace natter::server
