// One hiredis connection to a Redis server or a sentinel: connecting over TCP
// or a Unix socket, authenticating, and commands whose faults say whether the
// connection is still good.
//
// A password is read from a file once, kept in memory, and sent only in AUTH:
// it is never part of a fault's text, which is what the log shows.
//
// Thread rules: a connection belongs to one thread at a time.
#pragma once

#include <chrono>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "server/ops/options.h"

struct redisContext;
struct redisReply;

namespace natter::server {

struct RedisCredentials {
  std::string user;      // empty: the default user
  std::string password;  // empty: no AUTH
};

// The first line of `path`, without its line feed; the error is the line to
// show, which names the file and never its contents.
std::expected<std::string, std::string> read_password_file(const std::string& path);

struct RedisFault {
  enum class Kind {
    kBroken,    // the connection is gone: connect again
    kAuth,      // the credentials were refused
    kReadOnly,  // a replica refused a write: the master moved
    kNotNow,    // not run, for now (loading, no master, busy): ask again soon
    kReply,     // an error reply; the connection is still good
  };
  Kind kind;
  std::string text;
};

struct ReplyDeleter {
  void operator()(redisReply* reply) const noexcept;
};
using RedisReply = std::unique_ptr<redisReply, ReplyDeleter>;

class RedisConnection {
 public:
  // Connects within `limit`, which also bounds every command afterwards, and
  // authenticates when the credentials have a password.
  static std::expected<RedisConnection, RedisFault> open(const RedisAddress& address,
                                                         const RedisCredentials& credentials,
                                                         std::chrono::milliseconds limit);
  RedisConnection(RedisConnection&&) noexcept = default;
  RedisConnection& operator=(RedisConnection&&) noexcept = default;
  ~RedisConnection();

  std::expected<RedisReply, RedisFault> command(const std::vector<std::string_view>& args);
  // Pipelining: append() each command, then take their replies in order.
  void append(const std::vector<std::string_view>& args);
  std::expected<RedisReply, RedisFault> reply();
  // A reply already read, or one within `limit`; nullptr when none came.
  std::expected<RedisReply, RedisFault> reply_within(std::chrono::milliseconds limit);
  void set_limit(std::chrono::milliseconds limit);

 private:
  struct ContextDeleter {
    void operator()(redisContext* context) const noexcept;
  };
  explicit RedisConnection(redisContext* context) : context_(context) {}
  std::expected<RedisReply, RedisFault> checked(redisReply* reply);

  std::unique_ptr<redisContext, ContextDeleter> context_;
};

// An array reply's element `i` as text; empty when it is not a string.
std::string_view reply_text(const redisReply* reply, std::size_t i = SIZE_MAX);

}  // namespace natter::server
