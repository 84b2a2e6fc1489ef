// Finding the Redis to talk to: the one address given, or the master that the
// sentinels name (confirmed by its own ROLE); and the replica that the
// follower reads when lines must be on replicas before they show.
//
// Thread rules: const and safe from any thread; each call makes connections
// of its own, which the caller then owns.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "server/store/redis/redis_connection.h"

namespace natter::server {

struct RedisPlace {
  std::optional<RedisAddress> fixed;    // --redis
  std::vector<RedisAddress> sentinels;  // or these, with the master's name
  std::string master_name;
  RedisCredentials credentials;
  RedisCredentials sentinel_credentials;
};

struct Located {
  RedisConnection connection;
  std::string where;  // "127.0.0.1:6379" as the log shows it
};

class RedisLocator {
 public:
  explicit RedisLocator(RedisPlace place) : place_(std::move(place)) {}

  // "redis 127.0.0.1:6379" or "redis master NAME": the log's name for it.
  std::string label() const;
  bool has_sentinels() const noexcept { return !place_.sentinels.empty(); }

  // A connection to the master. A fault names what failed last; kAuth when
  // the credentials were refused, by Redis or a sentinel.
  std::expected<Located, RedisFault> master(std::chrono::milliseconds limit) const;
  // A connection to the replica whose data `n` replicas hold, as `master`
  // lists them, confirmed to be replicating.
  std::expected<Located, RedisFault> replica(RedisConnection& master, std::uint64_t n,
                                             std::chrono::milliseconds limit) const;
  // A connection to one of the sentinels, taken in turn from `turn`.
  std::expected<Located, RedisFault> sentinel(std::size_t turn,
                                              std::chrono::milliseconds limit) const;

 private:
  RedisPlace place_;
};

// Whether a connection's ROLE says it is a replica with its link to the
// master up; the error says what it is instead.
std::expected<void, RedisFault> replicating(RedisConnection& connection);

}  // namespace natter::server
