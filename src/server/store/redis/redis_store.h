// The history in a Redis stream, shared by every natter-server that names it.
//
// A post is appended by a script that XADDs it unless this server's writer
// key says it is there already, and shown by nobody, not even this server,
// until the follower reads it back from the stream, so all servers show the
// lines in the stream's one order. The writer numbers its posts; a batch whose
// connection died is sent once more on a new one, and the numbers keep a post
// that had made it from being stored twice. With --redis-replicas N the writer
// asks WAIT N after each batch and refuses what is not confirmed in time, and
// the follower reads from the replica whose data N replicas hold, so no
// server shows a line that fewer than N replicas have.
//
// The follower loads the newest `keep_lines` entries when it first connects,
// then follows with blocking XREAD from the last entry it has; after a lost
// connection it reconnects with capped back-off and goes on from that entry,
// so nothing is missed or shown twice. About once a second it compares the
// stream with what it was (XINFO STREAM); a stream that was deleted, flushed
// or replaced is loaded afresh. Entries without the line field, or longer than
// a post may be, are skipped and counted.
//
// With sentinels, both threads find the master through them and move when a
// connection fails, a write meets a replica, or a sentinel announces that the
// master switched (a third thread listens for that).
//
// No Redis command ever runs on the event loop. While Redis cannot be
// reached, a post waits up to 5 s (kRetryLimit) for it to come back, and is
// then refused (each with a log line); the served tail stays as it is.
//
// Thread rules: as for every Store; the threads are private.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "server/ops/options.h"
#include "server/store/redis/redis_locator.h"
#include "server/store/redis/redis_stream.h"
#include "server/store/store.h"

namespace natter::server {

struct RedisOptions {
  // The defaults are the options' own (Options).
  RedisPlace place;
  std::string key = Options{}.redis_key;
  std::uint64_t max_entries = Options{}.redis_max_entries;  // MAXLEN ~ on XADD; 0 keeps all
  std::uint64_t keep_lines = Options{}.keep_lines;
  std::uint64_t max_post = Options{}.max_post;
  std::uint64_t replicas = Options{}.redis_replicas;

  // The options, with the passwords read from their files; the error is the
  // line to show.
  static std::expected<RedisOptions, std::string> from(const Options& options);
};

class RedisStore final : public Store {
 public:
  // Loads the newest entries into `lines` before the server starts serving,
  // so that it never shows a history that is still loading. An unreachable
  // Redis is no error: `problem` says so, and the follower loads the entries
  // once it can. Refused credentials are; the error is the line to show.
  static std::expected<std::unique_ptr<RedisStore>, std::string> open(
      RedisOptions options, std::vector<std::string>& lines, std::string& problem,
      Inbox<StoreEvent>& out);
  ~RedisStore() override;

 private:
  RedisStore(RedisOptions options, Inbox<StoreEvent>& out);
  class Follower;
  class Writer;
  std::expected<Located, RedisFault> connect_source() const;
  void follow_loop();
  void write_loop();
  void watch_loop();
  std::expected<std::uint64_t, std::string> run_act(RedisConnection& redis, StoreAct& act);
  std::expected<std::uint64_t, std::string> remove_entries(RedisConnection& redis,
                                                           const LineMatch& match);

  RedisOptions options_;
  RedisLocator locator_;
  std::string label_;       // "redis HOST:PORT" for the log
  std::string writer_key_;  // this server's last post number
  std::string bans_key_;
  // Bumped by the writer after each change to the bans, so that the
  // follower does not hand back a list it read before the change.
  std::atomic<std::uint64_t> ban_changes_{0};
  std::uint64_t next_post_ = 1;  // the writer's
  // The follower's start: the newest entry loaded and the stream's mark then;
  // none until the tail has been loaded.
  std::optional<EntryId> last_id_;
  StreamMark mark_;
  std::atomic<std::uint64_t> master_moves_{0};  // bumped when a sentinel says so
  std::thread follower_;
  std::thread writer_;
  std::thread watcher_;
};

}  // namespace natter::server
