// The Redis stream store: a follower thread and a writer thread, each with a
// hiredis connection of its own.
#include "server/redis_store.h"

#include <hiredis/hiredis.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <expected>
#include <optional>

namespace natter::server {
namespace {

using namespace std::chrono_literals;

// How long one command may take before the connection counts as stalled; a
// blocking read asks for less, so that it never looks stalled.
constexpr auto kCommandTimeout = 2s;
// Runs the history through a Redis stream with two threads that meet only in that stream.
// write_loop() sends batches of posts and reports which failed; follow_loop() reads entries back
// and hands them over as lines to show. open() tries to load the newest entries, then starts both
// threads, giving the follower the last id it saw. An empty id means that nothing was loaded yet,
// while "0-0" means the stream was read and was empty. Each thread retries on its own after a
// failure, at growing intervals.
constexpr long long kBlockMs = 500;
// Doubling from here gives 100, 200, 400, 800, 1600 and 3200 ms, then the cap of 5000.
constexpr auto kFirstBackoff = 100ms;
constexpr auto kMaxBackoff = 5s;

struct ContextDeleter {
  void operator()(redisContext* context) const noexcept { redisFree(context); }
};
using Context = std::unique_ptr<redisContext, ContextDeleter>;
// Freeing a reply frees its nested elements too, so element pointers taken from it are valid only
// while the Reply lives.
struct ReplyDeleter {
  void operator()(redisReply* reply) const noexcept { freeReplyObject(reply); }
};
using Reply = std::unique_ptr<redisReply, ReplyDeleter>;

// Splits off whole seconds, since the microseconds must stay below a million: 2500 ms becomes 2 s
// and 500000 us.
timeval to_timeval(std::chrono::milliseconds ms) {
  return {static_cast<time_t>(ms.count() / 1000),
          static_cast<suseconds_t>(ms.count() % 1000 * 1000)};
}

// A connection, or what went wrong.
std::expected<Context, std::string> connect_to(const RedisOptions& options) {
  Context context(redisConnectWithTimeout(options.host.c_str(), options.port,
                                          to_timeval(std::chrono::milliseconds(kCommandTimeout))));
  if (!context) return std::unexpected(std::string("out of memory"));
  // hiredis reports a failed connect in a context that exists but has err set; the message is
  // copied out before the context is freed.
  if (context->err != 0) return std::unexpected(std::string(context->errstr));
  // The timeout given above bounds only the connecting; this one bounds the reads and writes that
  // follow.
  const timeval limit = to_timeval(std::chrono::milliseconds(kCommandTimeout));
  if (redisSetTimeout(context.get(), limit) != REDIS_OK)
    return std::unexpected(std::string(context->errstr));
  return context;
}

// Sends the arguments with explicit lengths, so that spaces and zero bytes in them survive. A lost
// connection (no reply) and an error reply from Redis both come back as the error, so a returned
// Reply is never of the error type.
std::expected<Reply, std::string> command(redisContext* context,
                                          const std::vector<std::string>& args) {
  std::vector<const char*> argv;
  std::vector<std::size_t> lengths;
  for (const auto& arg : args) {
    argv.push_back(arg.data());
    lengths.push_back(arg.size());
  }
  Reply reply(static_cast<redisReply*>(
      redisCommandArgv(context, static_cast<int>(argv.size()), argv.data(), lengths.data())));
  if (!reply) return std::unexpected(std::string(context->errstr));
  if (reply->type == REDIS_REPLY_ERROR) return std::unexpected(std::string(reply->str, reply->len));
  return reply;
}

struct Entry {
  std::string id;
  std::string line;
};

// One stream entry, [id, [field, value, ...]]; the line is the "line" field.
std::optional<Entry> parse_entry(const redisReply* item) {
  if (item->type != REDIS_REPLY_ARRAY || item->elements != 2) return std::nullopt;
  const redisReply* id = item->element[0];
  const redisReply* fields = item->element[1];
  if (id->type != REDIS_REPLY_STRING || fields->type != REDIS_REPLY_ARRAY) return std::nullopt;
  Entry entry{std::string(id->str, id->len), {}};
  // Names and values alternate, so the step is two, and a last name without a value is ignored. If
  // "line" occurs twice, the later one wins.
  for (std::size_t i = 0; i + 1 < fields->elements; i += 2) {
    const redisReply* name = fields->element[i];
    const redisReply* value = fields->element[i + 1];
    if (name->type == REDIS_REPLY_STRING && std::string_view(name->str, name->len) == "line" &&
        value->type == REDIS_REPLY_STRING) {
      entry.line.assign(value->str, value->len);
    }
  }
  return entry;
}

// "1700000000000-3" as a pair that orders like the stream does.
std::pair<std::uint64_t, std::uint64_t> id_order(const std::string& id) {
  // Compared as numbers because text would order wrongly: "5-10" comes after "5-9", yet sorts
  // before it as a string.
  const auto dash = id.find('-');
  const std::uint64_t ms = std::strtoull(id.c_str(), nullptr, 10);
  const std::uint64_t seq =
      dash == std::string::npos ? 0 : std::strtoull(id.c_str() + dash + 1, nullptr, 10);
  return {ms, seq};
}

// The newest `count` entries, oldest first, and the id of the newest.
std::expected<std::vector<Entry>, std::string> load_newest(redisContext* redis,
                                                           const RedisOptions& options) {
  auto newest = command(
      redis, {"XREVRANGE", options.key, "+", "-", "COUNT", std::to_string(options.keep_lines)});
  if (!newest) return std::unexpected(newest.error());
  std::vector<Entry> entries;
  const redisReply* items = newest->get();
  // Redis answers newest first, so this walks backwards: three items are visited as 2, 1, 0, and
  // an empty reply ends the loop before the unsigned index is used.
  for (std::size_t i = items->elements; i-- > 0;) {
    if (auto entry = parse_entry(items->element[i])) entries.push_back(std::move(*entry));
  }
  return entries;
}

}  // namespace

std::expected<std::unique_ptr<RedisStore>, std::string> RedisStore::open(
    RedisOptions options, std::vector<std::string>& lines, std::string& problem,
    Inbox<StoreEvent>& out) {
  const std::string label = "redis " + options.host + ":" + std::to_string(options.port);
  std::string last_id;
  auto context = connect_to(options);
  // A failed connect is carried on as a failed load, so both end in the one branch that fills
  // `problem`.
  auto entries =
      context ? load_newest(context->get(), options)
              : std::expected<std::vector<Entry>, std::string>(std::unexpected(context.error()));
  if (entries) {
    for (Entry& entry : *entries) {
      last_id = entry.id;
      lines.push_back(std::move(entry.line));
    }
    // Below every id a stream can hold, so the follower reads from the start. Left empty, it would
    // make the follower load the newest entries again.
    if (last_id.empty()) last_id = "0-0";
  } else {
    problem = label + ": " + entries.error() + "; the history follows once it can be reached";
  }
  std::unique_ptr<RedisStore> store(new RedisStore(std::move(options), std::move(last_id), out));
  // The threads start only once the object is fully built. They hold the raw pointer, which stays
  // the same when the unique_ptr is moved to the caller.
  store->follower_ = std::thread([raw = store.get()] { raw->follow_loop(); });
  store->writer_ = std::thread([raw = store.get()] { raw->write_loop(); });
  return store;
}

RedisStore::RedisStore(RedisOptions options, std::string last_id, Inbox<StoreEvent>& out)
    : Store(out), options_(std::move(options)), last_id_(std::move(last_id)) {
  // Built from the member, because the parameter has been moved from by now.
  label_ = "redis " + options_.host + ":" + std::to_string(options_.port);
}

// Both threads use the members, so they must be joined before those go. joinable() covers a store
// whose thread could not be started.
RedisStore::~RedisStore() {
  stop();
  if (writer_.joinable()) writer_.join();
  if (follower_.joinable()) follower_.join();
}

void RedisStore::follow_loop() {
  // Kept outside the connection loop, so that the position survives a reconnect.
  std::string last_id = last_id_;  // empty until the tail has been loaded
  auto backoff = std::chrono::milliseconds(kFirstBackoff);
  bool was_down = false;
  // Logs only the first failure of an outage, then pauses, longer each time.
  const auto fault = [&](const std::string& what) {
    if (!was_down) hand_over({StoreEvent::down(label_ + ": " + what + "; reconnecting")});
    was_down = true;
    (void)pause(backoff);
    backoff = std::min(backoff * 2, std::chrono::milliseconds(kMaxBackoff));
  };
  while (!stopped()) {
    auto context = connect_to(options_);
    if (!context) {
      fault("cannot connect: " + context.error());
      continue;
    }
    redisContext* redis = context->get();
    // Where to go on from: the newest entries at first; after a fault, the
    // last entry seen, unless the stream is a new one.
    std::vector<StoreEvent> loaded;
    if (last_id.empty()) {
      auto entries = load_newest(redis, options_);
      if (!entries) {
        fault(entries.error());
        continue;
      }
      for (Entry& entry : *entries) {
        // Settles 0 posts: a line read back may come from another server, and the writer reports
        // on its own posts.
        loaded.push_back(StoreEvent::shown(std::move(entry.line), 0));
        last_id = entry.id;
      }
      if (last_id.empty()) last_id = "0-0";
    } else {
      auto newest = command(redis, {"XREVRANGE", options_.key, "+", "-", "COUNT", "1"});
      if (!newest) {
        fault(newest.error());
        continue;
      }
      const redisReply* items = newest->get();
      std::optional<Entry> top =
          items->elements != 0 ? parse_entry(items->element[0]) : std::nullopt;
      // With 1700000000000-3 seen last, a newest entry of 1690000000000-0, or none at all, means a
      // new stream. An equal id means nothing was added. From "0-0" no entry has been seen yet, so
      // an empty stream is no sign of a new one.
      if (last_id != "0-0" && (!top || id_order(top->id) < id_order(last_id))) {
        loaded.push_back(StoreEvent::status(label_ + ": stream " + options_.key +
                                            " is a new one; following it from its start"));
        last_id = "0-0";
      }
    }
    // Reached only when the position is settled too: a connection that opens but then fails its
    // first command still counts as the same outage, and its back-off goes on growing.
    if (was_down) loaded.push_back(StoreEvent::back(label_ + ": reconnected"));
    was_down = false;
    backoff = kFirstBackoff;
    hand_over(std::move(loaded));

    // Redis may stay silent for the 500 ms of the block, so the limit becomes 2500 ms and the
    // command keeps its full 2 s on top.
    const timeval block_limit = to_timeval(std::chrono::milliseconds(kCommandTimeout) +
                                           std::chrono::milliseconds(kBlockMs));
    redisSetTimeout(redis, block_limit);
    while (!stopped()) {
      // Returns entries after last_id only, at most 1000; a longer backlog comes in further
      // rounds. The short block lets the loop look at stopped() about twice a second while the
      // stream is quiet.
      auto read = command(redis, {"XREAD", "COUNT", "1000", "BLOCK", std::to_string(kBlockMs),
                                  "STREAMS", options_.key, last_id});
      if (!read) {
        fault(read.error());
        // Leaves for the outer loop, which reconnects and goes on from last_id.
        break;
      }
      const redisReply* streams = read->get();
      if (streams->type != REDIS_REPLY_ARRAY || streams->elements == 0) continue;  // timed out
      const redisReply* stream = streams->element[0];
      if (stream->type != REDIS_REPLY_ARRAY || stream->elements != 2) continue;
      const redisReply* items = stream->element[1];
      std::vector<StoreEvent> lines;
      for (std::size_t i = 0; i < items->elements; ++i) {
        if (auto entry = parse_entry(items->element[i])) {
          lines.push_back(StoreEvent::shown(std::move(entry->line), 0));
          // Moves on with each entry taken, so the next read starts after it.
          last_id = entry->id;
        }
      }
      hand_over(std::move(lines));
    }
  }
}

void RedisStore::write_loop() {
  Context context;
  auto backoff = std::chrono::milliseconds(kFirstBackoff);
  // The clock's epoch, so the first batch tries to connect at once.
  auto retry_at = std::chrono::steady_clock::time_point{};
  for (;;) {
    std::vector<std::string> batch = wait_for_posts();
    if (batch.empty()) return;  // stopped with nothing left to write
    std::string failure;
    // Before retry_at no connect is tried and the batch fails at once, so posts do not each wait
    // out a connect timeout while Redis is away.
    if (!context && std::chrono::steady_clock::now() >= retry_at) {
      auto connected = connect_to(options_);
      if (connected) {
        context = std::move(*connected);
        backoff = kFirstBackoff;
      } else {
        failure = connected.error();
        retry_at = std::chrono::steady_clock::now() + backoff;
        backoff = std::min(backoff * 2, std::chrono::milliseconds(kMaxBackoff));
      }
    } else if (!context) {
      failure = "not connected";
    }
    // Every post of the batch goes out in one pipeline; each reply says
    // whether its post is in the stream.
    std::vector<std::optional<std::string>> errors(batch.size());
    if (context) {
      for (const std::string& line : batch) {
        // argv and lengths must stay in step. With a limit of 500 the arguments are XADD, key,
        // MAXLEN, ~, 500, *, line and the text, with lengths 4, key, 6, 1, 3, 1, 4 and text.
        std::vector<const char*> argv = {"XADD", options_.key.c_str()};
        std::vector<std::size_t> lengths = {4, options_.key.size()};
        const std::string max = std::to_string(options_.max_entries);
        if (options_.max_entries != 0) {
          argv.insert(argv.end(), {"MAXLEN", "~", max.c_str()});
          lengths.insert(lengths.end(), {6, 1, max.size()});
        }
        argv.insert(argv.end(), {"*", "line", line.data()});
        lengths.insert(lengths.end(), {1, 4, line.size()});
        // Only formats the command into the context's output buffer, which copies the bytes; the
        // sending starts with the first redisGetReply().
        redisAppendCommandArgv(context.get(), static_cast<int>(argv.size()), argv.data(),
                               lengths.data());
      }
      // Replies come in the order of the commands, so reply i belongs to post i. Each must be
      // read, or the next batch would take it for its own.
      for (std::size_t i = 0; i < batch.size(); ++i) {
        void* raw = nullptr;
        if (redisGetReply(context.get(), &raw) != REDIS_OK) {
          // The message is copied before reset() frees it. If reading fails at i = 2 of 5, posts 0
          // and 1 keep their results and 2 to 4 get this error. retry_at has passed already, so
          // the next batch may reconnect at once.
          failure = context->errstr;
          context.reset();
          for (std::size_t j = i; j < batch.size(); ++j) errors[j] = failure;
          break;
        }
        Reply reply(static_cast<redisReply*>(raw));
        // An error reply concerns this post alone; the connection stays and the remaining replies
        // are still read.
        if (reply->type == REDIS_REPLY_ERROR) errors[i] = std::string(reply->str, reply->len);
      }
    } else {
      for (auto& error : errors) error = failure;
    }
    // errors matches the batch by index, and an unset one means that Redis accepted the post.
    hand_over_batch(std::move(batch), errors, label_, false);
  }
}

}  // namespace natter::server
