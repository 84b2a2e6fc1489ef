// The history in a Redis stream, shared by every natter-server that names it.
//
// A post is appended with XADD and shown by nobody, not even this server, until
// the follower reads it back from the stream, so all servers show the lines in
// the stream's one order. The follower loads the newest `keep_lines` entries
// (XREVRANGE) when it first connects, then follows with blocking XREAD from the
// last entry it has; after a lost connection it reconnects with capped
// back-off and goes on from that entry, so nothing is missed or shown twice. A
// stream whose newest entry is older than the last one seen is a new stream:
// that is logged and the new stream is followed from its start.
//
// Both the follower and the writer have a connection and a thread of their
// own, so no Redis command ever runs on the event loop. While Redis cannot be
// reached, posts are refused (each with a log line) and the served tail stays
// as it is.
//
// Thread rules: as for every Store; the two threads are private.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common/fd.h"
#include "server/store.h"

namespace natter::server {

struct RedisOptions {
  std::string host;
  std::uint16_t port = 6379;
  std::string key = "natter:history";
  std::uint64_t max_entries = 0;  // MAXLEN ~ on XADD; 0 keeps everything
  std::uint64_t keep_lines = 1000;
};

class RedisStore final : public Store {
 public:
  // Loads the newest entries into `lines` before the server starts serving,
  // so that it never shows a history that is still loading. An unreachable
  // Redis is no error: `problem` says so, and the follower loads the entries
  // once it can. The error is the line to show the user.
  static std::expected<std::unique_ptr<RedisStore>, std::string> open(
      RedisOptions options, std::vector<std::string>& lines, std::string& problem,
      Inbox<StoreEvent>& out);
  ~RedisStore() override;

 private:
  RedisStore(RedisOptions options, std::string last_id, Inbox<StoreEvent>& out);
  void follow_loop();
  void write_loop();

  RedisOptions options_;
  std::string label_;    // "redis HOST:PORT" for the log
  std::string last_id_;  // the follower's start: the newest entry loaded, or none
  std::thread follower_;
  std::thread writer_;
};

}  // namespace natter::server
