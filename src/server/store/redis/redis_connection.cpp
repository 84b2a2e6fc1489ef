// hiredis connections with the faults sorted by what the caller must do.
#include "server/store/redis/redis_connection.h"

#include <hiredis/hiredis.h>
#include <poll.h>

#include <fstream>

namespace natter::server {
namespace {

// Splits the time into whole seconds and the rest in microseconds, since tv_usec must stay below
// one million: 2500 ms becomes {2, 500000}.
timeval to_timeval(std::chrono::milliseconds ms) {
  return {static_cast<time_t>(ms.count() / 1000),
          static_cast<suseconds_t>(ms.count() % 1000 * 1000)};
}

// Matches a whole first word, so a bare "BUSY" or "BUSY Redis is ..." counts, but "BUSYGROUP ..."
// does not. The size is compared first, which keeps text[word.size()] from being read past the
// end.
bool starts_with_word(std::string_view text, std::string_view word) {
  return text.starts_with(word) && (text.size() == word.size() || text[word.size()] == ' ');
}

RedisFault sort_error(std::string_view text) {
  using Kind = RedisFault::Kind;
  // "ERR" is Redis's general error code, so for those replies the text after it has to be matched
  // too.
  if (starts_with_word(text, "WRONGPASS") || starts_with_word(text, "NOAUTH") ||
      starts_with_word(text, "NOPERM") || text.starts_with("ERR AUTH") ||
      text.starts_with("ERR invalid password") || text.starts_with("ERR Client sent AUTH"))
    return {Kind::kAuth, std::string(text)};
  if (starts_with_word(text, "READONLY")) return {Kind::kReadOnly, std::string(text)};
  for (const std::string_view word : {"LOADING", "MASTERDOWN", "TRYAGAIN", "BUSY"})
    if (starts_with_word(text, word)) return {Kind::kNotNow, std::string(text)};
  return {Kind::kReply, std::string(text)};
}

}  // namespace

// Frees nested elements as well, so a view that reply_text() gave dies with its reply.
void ReplyDeleter::operator()(redisReply* reply) const noexcept { freeReplyObject(reply); }
void RedisConnection::ContextDeleter::operator()(redisContext* context) const noexcept {
  redisFree(context);
}

RedisConnection::~RedisConnection() = default;

// An empty password is an error here because open() takes one to mean that no AUTH is wanted. The
// carriage return goes before that test, so a first line of just "\r" counts as empty too.
std::expected<std::string, std::string> read_password_file(const std::string& path) {
  std::ifstream file(path);
  std::string line;
  if (!file || !std::getline(file, line)) return std::unexpected(path + ": cannot read a password");
  if (!line.empty() && line.back() == '\r') line.pop_back();
  if (line.empty()) return std::unexpected(path + ": the first line is empty");
  return line;
}

std::expected<RedisConnection, RedisFault> RedisConnection::open(
    const RedisAddress& address, const RedisCredentials& credentials,
    std::chrono::milliseconds limit) {
  const timeval tv = to_timeval(limit);
  // A path wins: host and port are not looked at when one is set.
  redisContext* raw = address.path.empty()
                          ? redisConnectWithTimeout(address.host.c_str(), address.port, tv)
                          : redisConnectUnixWithTimeout(address.path.c_str(), tv);
  // hiredis gives null when it cannot allocate a context; a failed connect comes back as a context
  // with err set, hence the second check below.
  if (raw == nullptr)
    return std::unexpected(RedisFault{RedisFault::Kind::kBroken, "out of memory"});
  // Owns the context before err is looked at, so that every return from here on frees it. The
  // fault copies errstr into its own string before that happens.
  RedisConnection connection(raw);
  if (raw->err != 0) return std::unexpected(RedisFault{RedisFault::Kind::kBroken, raw->errstr});
  // The limit given to the connect call covers connecting; this one sets the socket's limit for
  // later reads and writes.
  if (redisSetTimeout(raw, tv) != REDIS_OK)
    return std::unexpected(RedisFault{RedisFault::Kind::kBroken, raw->errstr});
  if (!credentials.password.empty()) {
    std::vector<std::string_view> auth{"AUTH"};
    // AUTH with one argument is for the default user, so the name is sent just when there is one,
    // and before the password.
    if (!credentials.user.empty()) auth.push_back(credentials.user);
    auth.push_back(credentials.password);
    auto reply = connection.command(auth);
    if (!reply) {
      RedisFault fault = reply.error();
      // Whatever AUTH answers, it is the credentials that were refused.
      if (fault.kind != RedisFault::Kind::kBroken) fault.kind = RedisFault::Kind::kAuth;
      return std::unexpected(std::move(fault));
    }
  }
  return connection;
}

// A blocking command needs a limit longer than its own wait: the follower sets 2500 ms for an
// XREAD that blocks for 500, or a quiet stream would look like a dead connection.
void RedisConnection::set_limit(std::chrono::milliseconds limit) {
  redisSetTimeout(context_.get(), to_timeval(limit));
}

// Takes ownership first, so an error reply is freed once its text is copied into the fault. Only
// the outermost reply is judged: errors inside an array, such as EXEC's results, are left to the
// caller.
std::expected<RedisReply, RedisFault> RedisConnection::checked(redisReply* raw) {
  RedisReply reply(raw);
  if (!reply) return std::unexpected(RedisFault{RedisFault::Kind::kBroken, context_->errstr});
  if (reply->type == REDIS_REPLY_ERROR)
    return std::unexpected(sort_error(std::string_view(reply->str, reply->len)));
  return reply;
}

// Puts the command in hiredis's output buffer without waiting for an answer; reply() sends it. The
// lengths go along because a view need not end in a zero byte and a post may contain one.
void RedisConnection::append(const std::vector<std::string_view>& args) {
  std::vector<const char*> argv;
  std::vector<std::size_t> lengths;
  argv.reserve(args.size());
  lengths.reserve(args.size());
  for (const auto arg : args) {
    argv.push_back(arg.data());
    lengths.push_back(arg.size());
  }
  redisAppendCommandArgv(context_.get(), static_cast<int>(argv.size()), argv.data(),
                         lengths.data());
}

// Needs every earlier append() to have had its reply taken; otherwise the answer returned belongs
// to an older command.
std::expected<RedisReply, RedisFault> RedisConnection::command(
    const std::vector<std::string_view>& args) {
  append(args);
  return reply();
}

// Hands over a reply already parsed, or else sends what is buffered and blocks for one. Running
// into the limit is a fault here, and kBroken, unlike in reply_within().
std::expected<RedisReply, RedisFault> RedisConnection::reply() {
  void* raw = nullptr;
  if (redisGetReply(context_.get(), &raw) != REDIS_OK)
    return std::unexpected(RedisFault{RedisFault::Kind::kBroken, context_->errstr});
  return checked(static_cast<redisReply*>(raw));
}

// Sends nothing itself, so commands must have gone out before, as SUBSCRIBE does through
// command(). Success may hold a null reply, so callers test twice: for a fault, then for null.
std::expected<RedisReply, RedisFault> RedisConnection::reply_within(
    std::chrono::milliseconds limit) {
  redisContext* context = context_.get();
  void* raw = nullptr;
  // One read from the socket can bring several replies. Those left in the reader are invisible to
  // poll, which could wait the whole limit while one lies ready.
  if (redisGetReplyFromReader(context, &raw) != REDIS_OK)
    return std::unexpected(RedisFault{RedisFault::Kind::kBroken, context->errstr});
  if (raw == nullptr) {
    pollfd ready{context->fd, POLLIN, 0};
    const int count = ::poll(&ready, 1, static_cast<int>(limit.count()));
    if (count == 0) return RedisReply();
    if (count < 0) return std::unexpected(RedisFault{RedisFault::Kind::kBroken, "poll failed"});
    if (redisBufferRead(context) != REDIS_OK || redisGetReplyFromReader(context, &raw) != REDIS_OK)
      return std::unexpected(RedisFault{RedisFault::Kind::kBroken, context->errstr});
    // Just part of a reply has arrived. It stays in the reader and the next call goes on from
    // there, so null can come before the limit is over.
    if (raw == nullptr) return RedisReply();
  }
  return checked(static_cast<redisReply*>(raw));
}

std::string_view reply_text(const redisReply* reply, std::size_t i) {
  if (reply == nullptr) return {};
  // SIZE_MAX, the default, stands for the reply itself rather than an element of it.
  if (i != SIZE_MAX) {
    if (reply->type != REDIS_REPLY_ARRAY || i >= reply->elements) return {};
    reply = reply->element[i];
  }
  // Integers and nil also give an empty view, so a caller cannot tell them from an empty string.
  if (reply->type != REDIS_REPLY_STRING && reply->type != REDIS_REPLY_STATUS) return {};
  return {reply->str, reply->len};
}

}  // namespace natter::server
