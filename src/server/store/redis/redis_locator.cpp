// The master through the sentinels, and the replica to follow.
#include "server/store/redis/redis_locator.h"

#include <hiredis/hiredis.h>

#include "common/number.h"
#include "server/store/redis/redis_stream.h"

namespace natter::server {
namespace {

using Kind = RedisFault::Kind;

// The range is checked before the cast, which would turn 65536 into port 0. The path stays empty,
// which makes RedisConnection::open() use TCP.
std::optional<RedisAddress> address_of(std::string_view host, std::string_view port) {
  const auto number = parse_number(port);
  if (host.empty() || !number || *number == 0 || *number > 65535) return std::nullopt;
  return RedisAddress{std::string(host), static_cast<std::uint16_t>(*number), {}};
}

// ROLE gives a replica's offset as a string, so text is parsed as well; what cannot be read counts
// as 0.
std::uint64_t integer_of(const redisReply* reply) {
  if (reply->type == REDIS_REPLY_INTEGER) return static_cast<std::uint64_t>(reply->integer);
  return parse_number(reply_text(reply)).value_or(0);
}

// What ROLE says first: "master", "slave" or "sentinel".
std::expected<RedisReply, RedisFault> role_of(RedisConnection& connection) {
  auto role = connection.command({"ROLE"});
  // Callers can rely on a first element once this has passed; for further ones they check the
  // count or use reply_text(), which does.
  if (role && ((*role)->type != REDIS_REPLY_ARRAY || (*role)->elements == 0))
    return std::unexpected(RedisFault{Kind::kReply, "ROLE gave no role"});
  return role;
}

}  // namespace

std::string RedisLocator::label() const {
  if (place_.fixed) return "redis " + place_.fixed->label();
  return "redis master " + place_.master_name;
}

// The turn wraps, so a caller can count up for ever: with three sentinels, turn 4 takes the one at
// index 1. There must be at least one sentinel, or the remainder divides by zero.
std::expected<Located, RedisFault> RedisLocator::sentinel(std::size_t turn,
                                                          std::chrono::milliseconds limit) const {
  const RedisAddress& address = place_.sentinels[turn % place_.sentinels.size()];
  auto connection = RedisConnection::open(address, place_.sentinel_credentials, limit);
  if (!connection) {
    RedisFault fault = connection.error();
    fault.text = "sentinel " + address.label() + ": " + fault.text;
    return std::unexpected(std::move(fault));
  }
  return Located{std::move(*connection), address.label()};
}

// The limit holds for each connect and each command by itself, so a call that goes through several
// sentinels can last many times as long.
std::expected<Located, RedisFault> RedisLocator::master(std::chrono::milliseconds limit) const {
  // A fixed address is not asked for its role; if it is a replica, that shows when a write is
  // answered with READONLY.
  if (place_.fixed) {
    auto connection = RedisConnection::open(*place_.fixed, place_.credentials, limit);
    if (!connection) return std::unexpected(connection.error());
    return Located{std::move(*connection), place_.fixed->label()};
  }
  // Each sentinel in turn, until one names a master that says it is one. A
  // refused password stays the answer unless another sentinel does better.
  RedisFault last{Kind::kBroken, "no sentinel answered"};
  for (std::size_t i = 0; i < place_.sentinels.size(); ++i) {
    auto sentinel = this->sentinel(i, limit);
    if (!sentinel) {
      // If the first sentinel refuses the password and the second cannot be reached, the result is
      // still kAuth, on which RedisStore::open() gives up instead of retrying. Faults from further
      // on, once a sentinel has answered, do replace it.
      if (last.kind != Kind::kAuth) last = sentinel.error();
      continue;
    }
    auto named =
        sentinel->connection.command({"SENTINEL", "get-master-addr-by-name", place_.master_name});
    if (!named) {
      if (last.kind != Kind::kAuth) last = named.error();
      continue;
    }
    // The answer is [host, port], or nil for a name the sentinel does not know; nil reads as two
    // empty texts, which address_of() turns down.
    const auto address = address_of(reply_text(named->get(), 0), reply_text(named->get(), 1));
    if (!address) {
      last = {Kind::kReply,
              "sentinel " + sentinel->where + " knows no master " + place_.master_name};
      continue;
    }
    auto connection = RedisConnection::open(*address, place_.credentials, limit);
    if (!connection) {
      last = connection.error();
      last.text = address->label() + ": " + last.text;
      continue;
    }
    // During a failover a sentinel can name a server that is no longer master or not yet one, so
    // the server itself is asked before it is used.
    auto role = role_of(*connection);
    if (!role) {
      last = role.error();
      continue;
    }
    if (reply_text(role->get(), 0) != "master") {
      last = {Kind::kReadOnly, address->label() + " is not a master yet"};
      continue;
    }
    return Located{std::move(*connection), address->label()};
  }
  // With neither a fixed address nor sentinels the loop never runs, and the fault set at the start
  // is returned.
  return std::unexpected(std::move(last));
}

// A replica's ROLE is ["slave", master host, master port, link state, offset]. The follower
// repeats this check while it reads, because a replica that has lost its master can go on
// answering with old data.
std::expected<void, RedisFault> replicating(RedisConnection& connection) {
  auto role = role_of(connection);
  if (!role) return std::unexpected(role.error());
  const redisReply* reply = role->get();
  if (reply_text(reply, 0) != "slave")
    return std::unexpected(RedisFault{
        Kind::kReadOnly, "it is a " + std::string(reply_text(reply, 0)) + " now, not a replica"});
  // A missing fourth element reads as empty text and so counts as not connected.
  if (reply_text(reply, 3) != "connected")
    return std::unexpected(
        RedisFault{Kind::kReply, "its link to the master is " + std::string(reply_text(reply, 3))});
  return {};
}

std::expected<Located, RedisFault> RedisLocator::replica(RedisConnection& master, std::uint64_t n,
                                                         std::chrono::milliseconds limit) const {
  auto role = role_of(master);
  if (!role) return std::unexpected(role.error());
  const redisReply* reply = role->get();
  std::vector<ReplicaOffset> replicas;
  // A master's ROLE is ["master", offset, [[host, port, offset], ...]]. If the server has become a
  // replica, its third element is a port number, the list stays empty, and the call ends in the
  // fault about too few replicas.
  if (reply->elements >= 3 && reply->element[2]->type == REDIS_REPLY_ARRAY) {
    const redisReply* list = reply->element[2];
    for (std::size_t i = 0; i < list->elements; ++i) {
      const redisReply* item = list->element[i];
      if (item->type != REDIS_REPLY_ARRAY || item->elements < 3) continue;
      const auto address = address_of(reply_text(item, 0), reply_text(item, 1));
      // The offset tells how far each replica has got. One at 850 has nothing that one at 900
      // lacks, so for n = 2 lines read from the one at 850 are on both.
      if (address) replicas.push_back({address->host, address->port, integer_of(item->element[2])});
    }
  }
  const auto chosen = replica_to_follow(std::move(replicas), n);
  if (!chosen)
    return std::unexpected(
        RedisFault{Kind::kReply, "the master lists fewer than " + std::to_string(n) + " replicas"});
  const RedisAddress address{chosen->host, chosen->port, {}};
  auto connection = RedisConnection::open(address, place_.credentials, limit);
  if (!connection) {
    RedisFault fault = connection.error();
    fault.text = "replica " + address.label() + ": " + fault.text;
    return std::unexpected(std::move(fault));
  }
  // The list is the master's view; the replica is asked as well, since its link may have dropped
  // or it may have been promoted.
  if (auto up = replicating(*connection); !up) {
    RedisFault fault = up.error();
    fault.text = "replica " + address.label() + ": " + fault.text;
    return std::unexpected(std::move(fault));
  }
  return Located{std::move(*connection), "replica " + address.label()};
}

}  // namespace natter::server
