// The Redis stream store: a follower thread, a writer thread and, with
// sentinels, a thread that listens for the master's moves.
#include "server/store/redis/redis_store.h"

#include <hiredis/hiredis.h>
#include <malloc.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <random>

#include "server/moderation/bans.h"

namespace natter::server {
namespace {

using namespace std::chrono_literals;
using Kind = RedisFault::Kind;

// The Redis store's fixed limits, each with its reason.
//
// How long one command may take before the connection counts as stalled; a
// blocking read asks for less, so that it never looks stalled.
constexpr auto kCommandTimeout = 2000ms;
// How long a blocking read (XREAD, a sentinel's message) waits: short, so
// that a stop or a comparison due is seen within half a second.
constexpr auto kBlock = 500ms;
// Reconnecting waits twice as long after each failure, from a moment to a
// few seconds: a Redis coming back is found quickly, one that is down is
// not asked a hundred times a second.
constexpr auto kFirstBackoff = 100ms;
constexpr auto kMaxBackoff = 5000ms;
// How often the follower compares the stream, and its replica's link.
constexpr auto kCheckEvery = 1000ms;
// How long a post may wait for Redis to come back before it is refused:
// well within natter's 10 s, so that a failover's seconds lose nothing.
constexpr auto kRetryLimit = 5000ms;
// How long WAIT waits for --redis-replicas to confirm a post: a healthy
// replica answers in milliseconds; one that does not within a second is
// behind, and the post is refused rather than shown unconfirmed.
constexpr auto kWaitLimit = 1000ms;
// Entries without a line field are told of at most this often.
constexpr auto kSkipLogEvery = 10s;
// Entries one XREAD takes: a burst of posts comes in a few round trips,
// and one reply stays within a few hundred KiB of lines.
constexpr std::string_view kReadCount = "1000";
// The writer key outlives any retry by far, and a server that went away by
// no more than a day.
constexpr std::string_view kWriterKeyLife = "86400000";

// Adds a post unless this writer's key says it is there already. Even then
// it writes (the key's life), so that a WAIT after it covers the entry the
// first send stored.
constexpr std::string_view kAddScript = R"(
local number = tonumber(ARGV[1])
if number <= tonumber(redis.call('GET', KEYS[2]) or '0') then
  redis.call('PEXPIRE', KEYS[2], ARGV[4])
  return false
end
redis.call('SET', KEYS[2], ARGV[1], 'PX', ARGV[4])
if ARGV[3] == '0' then
  return redis.call('XADD', KEYS[1], '*', 'line', ARGV[2])
end
return redis.call('XADD', KEYS[1], 'MAXLEN', '~', ARGV[3], '*', 'line', ARGV[2])
)";

std::uint64_t integer_of(const redisReply* reply) {
  if (reply == nullptr || reply->type != REDIS_REPLY_INTEGER) return 0;
  return static_cast<std::uint64_t>(reply->integer);
}

EntryId id_of(const redisReply* reply) {
  return EntryId::parse(reply_text(reply)).value_or(EntryId{});
}

// What the follower read: lines to show, the newest id, what it skipped.
struct Entries {
  std::vector<std::string> lines;
  std::optional<EntryId> first;
  std::optional<EntryId> last;
  std::uint64_t count = 0;  // read, shown or not
  std::uint64_t skipped = 0;
  bool oversized = false;  // a skipped entry was larger than a post may be
};

// Entries as XRANGE and XREAD give them, [[id, [field, value, ...]], ...].
void read_entries(const redisReply* items, bool newest_first, std::uint64_t max_post,
                  Entries& into) {
  if (items == nullptr || items->type != REDIS_REPLY_ARRAY) return;
  std::vector<std::pair<std::string_view, std::string_view>> fields;
  for (std::size_t k = 0; k < items->elements; ++k) {
    const redisReply* item = items->element[newest_first ? items->elements - 1 - k : k];
    if (item->type != REDIS_REPLY_ARRAY || item->elements != 2) continue;
    const auto id = EntryId::parse(reply_text(item, 0));
    if (!id) continue;
    if (!into.first) into.first = *id;
    into.last = *id;
    ++into.count;
    fields.clear();
    const redisReply* pairs = item->element[1];
    if (pairs->type == REDIS_REPLY_ARRAY) {
      for (std::size_t i = 0; i + 1 < pairs->elements; i += 2)
        fields.emplace_back(reply_text(pairs, i), reply_text(pairs, i + 1));
    }
    if (auto line = shown_line(fields, max_post)) {
      into.lines.push_back(std::move(*line));
    } else {
      ++into.skipped;
      for (const auto& [name, value] : fields) into.oversized |= value.size() > max_post;
    }
  }
}

// A key that is not there: a stream with nothing ever added.
StreamMark missing() { return {false, 0, 0, {}, {}, {}}; }

// XINFO STREAM's answer, or a missing key, as a mark.
std::expected<StreamMark, RedisFault> mark_from(const redisReply* info) {
  StreamMark mark;
  if (info->type == REDIS_REPLY_ERROR) {
    const std::string_view text(info->str, info->len);
    if (text.find("no such key") != std::string_view::npos) return missing();
    return std::unexpected(RedisFault{Kind::kReply, std::string(text)});
  }
  if (info->type != REDIS_REPLY_ARRAY)
    return std::unexpected(RedisFault{Kind::kReply, "XINFO STREAM gave no fields"});
  mark.exists = true;
  for (std::size_t i = 0; i + 1 < info->elements; i += 2) {
    const std::string_view name = reply_text(info, i);
    const redisReply* value = info->element[i + 1];
    if (name == "length") {
      mark.length = integer_of(value);
    } else if (name == "entries-added") {
      mark.added = integer_of(value);
    } else if (name == "last-generated-id") {
      mark.last_generated = id_of(value);
    } else if (name == "max-deleted-entry-id") {
      mark.max_deleted = id_of(value);
    } else if (name == "first-entry" && value->type == REDIS_REPLY_ARRAY && value->elements == 2) {
      mark.first = id_of(value->element[0]);
    }
  }
  return mark;
}

std::expected<StreamMark, RedisFault> mark_of(RedisConnection& redis, const std::string& key) {
  auto info = redis.command({"XINFO", "STREAM", key});
  if (!info) {
    if (info.error().kind != Kind::kReply) return std::unexpected(info.error());
    if (info.error().text.find("no such key") != std::string::npos) return missing();
    return std::unexpected(info.error());
  }
  return mark_from(info->get());
}

// The newest entries, oldest first, and the stream's mark at the same moment.
struct Loaded {
  Entries entries;
  StreamMark mark;
};
std::expected<Loaded, RedisFault> load_newest(RedisConnection& redis, const RedisOptions& options) {
  const std::string count = std::to_string(options.keep_lines);
  redis.append({"MULTI"});
  redis.append({"XINFO", "STREAM", options.key});
  redis.append({"XREVRANGE", options.key, "+", "-", "COUNT", count});
  redis.append({"EXEC"});
  for (int i = 0; i < 3; ++i) {
    auto queued = redis.reply();
    if (!queued) return std::unexpected(queued.error());
  }
  auto done = redis.reply();
  if (!done) return std::unexpected(done.error());
  const redisReply* results = done->get();
  if (results->type != REDIS_REPLY_ARRAY || results->elements != 2)
    return std::unexpected(RedisFault{Kind::kReply, "the load was not run"});
  auto mark = mark_from(results->element[0]);
  if (!mark) return std::unexpected(mark.error());
  if (results->element[1]->type == REDIS_REPLY_ERROR)
    return std::unexpected(RedisFault{Kind::kReply, std::string(reply_text(results->element[1]))});
  Loaded loaded{{}, *mark};
  read_entries(results->element[1], true, options.max_post, loaded.entries);
  if (!loaded.entries.last) loaded.entries.last = EntryId{};
  return loaded;
}

// One entry as XRANGE gives it: its id and its line as shown, none for an
// entry natter-server does not show.
struct IdAndLine {
  std::string id;
  std::optional<std::string> line;
};
std::vector<IdAndLine> ids_and_lines(const redisReply* items, std::uint64_t max_post) {
  std::vector<IdAndLine> entries;
  if (items == nullptr || items->type != REDIS_REPLY_ARRAY) return entries;
  std::vector<std::pair<std::string_view, std::string_view>> fields;
  for (std::size_t k = 0; k < items->elements; ++k) {
    const redisReply* item = items->element[k];
    if (item->type != REDIS_REPLY_ARRAY || item->elements != 2) continue;
    fields.clear();
    const redisReply* pairs = item->element[1];
    if (pairs->type == REDIS_REPLY_ARRAY) {
      for (std::size_t i = 0; i + 1 < pairs->elements; i += 2)
        fields.emplace_back(reply_text(pairs, i), reply_text(pairs, i + 1));
    }
    entries.push_back({std::string(reply_text(item, 0)), shown_line(fields, max_post)});
  }
  return entries;
}

// The bans a hash holds, field by field.
BanList bans_of(const redisReply* hash) {
  std::string text;
  if (hash != nullptr && hash->type == REDIS_REPLY_ARRAY) {
    for (std::size_t i = 0; i + 1 < hash->elements; i += 2) {
      text += reply_text(hash, i + 1);
      text += '\n';
    }
  }
  std::size_t bad = 0;
  return BanList::parse(text, bad);
}

std::string random_name() {
  std::random_device random;
  char name[17];
  (void)std::snprintf(name, sizeof name, "%08x%08x", random(), random());
  return name;
}

}  // namespace

std::expected<RedisOptions, std::string> RedisOptions::from(const Options& options) {
  RedisOptions redis;
  redis.place.fixed = options.redis;
  redis.place.sentinels = options.redis_sentinels;
  redis.place.master_name = options.redis_master;
  redis.place.credentials.user = options.redis_user;
  if (!options.redis_password_file.empty()) {
    auto password = read_password_file(options.redis_password_file);
    if (!password) return std::unexpected(password.error());
    redis.place.credentials.password = std::move(*password);
  }
  if (!options.sentinel_password_file.empty()) {
    auto password = read_password_file(options.sentinel_password_file);
    if (!password) return std::unexpected(password.error());
    redis.place.sentinel_credentials.password = std::move(*password);
  }
  redis.key = options.redis_key;
  redis.max_entries = options.redis_max_entries;
  redis.keep_lines = options.keep_lines;
  redis.max_post = options.max_post;
  redis.replicas = options.redis_replicas;
  return redis;
}

std::expected<std::unique_ptr<RedisStore>, std::string> RedisStore::open(
    RedisOptions options, std::vector<std::string>& lines, std::string& problem,
    Inbox<StoreEvent>& out) {
  std::unique_ptr<RedisStore> store(new RedisStore(std::move(options), out));
  auto source = store->connect_source();
  auto loaded = source ? load_newest(source->connection, store->options_)
                       : std::expected<Loaded, RedisFault>(std::unexpected(source.error()));
  if (loaded) {
    lines = std::move(loaded->entries.lines);
    store->last_id_ = loaded->entries.last;
    store->mark_ = loaded->mark;
  } else if (loaded.error().kind == Kind::kAuth) {
    return std::unexpected(store->label_ + ": authentication failed: " + loaded.error().text);
  } else {
    problem =
        store->label_ + ": " + loaded.error().text + "; the history follows once it can be reached";
  }
  store->follower_ = std::thread([raw = store.get()] { raw->follow_loop(); });
  store->writer_ = std::thread([raw = store.get()] { raw->write_loop(); });
  if (store->locator_.has_sentinels())
    store->watcher_ = std::thread([raw = store.get()] { raw->watch_loop(); });
  return store;
}

RedisStore::RedisStore(RedisOptions options, Inbox<StoreEvent>& out)
    : Store(out), options_(std::move(options)), locator_(options_.place) {
  label_ = locator_.label();
  writer_key_ = options_.key + ":writer:" + random_name();
  bans_key_ = options_.key + ":bans";
}

RedisStore::~RedisStore() {
  stop();
  if (writer_.joinable()) writer_.join();
  if (follower_.joinable()) follower_.join();
  if (watcher_.joinable()) watcher_.join();
}

// The master, or with --redis-replicas the replica the follower reads.
std::expected<Located, RedisFault> RedisStore::connect_source() const {
  auto master = locator_.master(kCommandTimeout);
  if (!master || options_.replicas == 0) return master;
  return locator_.replica(master->connection, options_.replicas, kCommandTimeout);
}

// The follower: it connects to the source (the master, or the replica
// that --redis-replicas reads), loads the stream once, then reads its new
// entries, and once a second compares the stream with what it served, and
// reads the bans.
class RedisStore::Follower {
 public:
  explicit Follower(RedisStore& store) : store_(store), last_(store.last_id_), mark_(store.mark_) {}
  void run();

 private:
  enum class Compared : std::uint8_t { kSame, kLoaded, kFault };
  // A source, with the stream loaded if it never was; none after a fault.
  std::optional<Located> connect();
  Compared compare(Located& source);
  // The entries after the last one read; false after a fault.
  bool read_new(RedisConnection& redis);
  void fault(const std::string& what);
  // Lines to hand back, and the skipped entries, told at most every so often.
  void hand_back_entries(std::vector<StoreEvent> events, const Entries& entries);
  // The stream loaded afresh and shown from its newest entries, after
  // `events`; false after a fault, which it has reported.
  bool show_newest(RedisConnection& redis, std::vector<StoreEvent> events);

  RedisStore& store_;
  std::optional<EntryId> last_;
  StreamMark mark_;
  std::chrono::milliseconds backoff_ = kFirstBackoff;
  bool was_down_ = false;
  std::uint64_t skipped_untold_ = 0;
  Clock::time_point skip_told_at_ = Clock::now() - kSkipLogEvery;
  std::string bans_text_;     // as last handed back
  std::uint64_t served_ = 0;  // entries of the stream in the served tail, about
};

void RedisStore::follow_loop() { Follower(*this).run(); }

void RedisStore::Follower::run() {
  while (!store_.stopped()) {
    const std::uint64_t moves = store_.master_moves_.load();
    auto source = connect();
    if (!source) continue;
    RedisConnection& redis = source->connection;
    redis.set_limit(kCommandTimeout + kBlock);
    auto checked_at = Clock::now() - kCheckEvery;
    while (!store_.stopped() && moves == store_.master_moves_.load()) {
      if (Clock::now() - checked_at >= kCheckEvery) {
        checked_at = Clock::now();
        const Compared compared = compare(*source);
        if (compared == Compared::kFault) break;
        if (compared == Compared::kLoaded) continue;
      }
      if (!read_new(redis)) break;
    }
  }
}

void RedisStore::Follower::fault(const std::string& what) {
  if (!was_down_)
    store_.hand_back({StoreEvent::down(store_.label_ + ": " + what + "; reconnecting")});
  was_down_ = true;
  (void)store_.pause(backoff_);
  backoff_ = std::min(backoff_ * 2, std::chrono::milliseconds(kMaxBackoff));
}

void RedisStore::Follower::hand_back_entries(std::vector<StoreEvent> events,
                                             const Entries& entries) {
  for (const std::string& line : entries.lines) events.push_back(StoreEvent::shown(line, 0));
  if (entries.skipped != 0) {
    skipped_untold_ += entries.skipped;
    std::string problem;
    if (Clock::now() - skip_told_at_ >= kSkipLogEvery) {
      problem = store_.label_ + ": skipped " + std::to_string(skipped_untold_) + " entries of " +
                store_.options_.key + " without a line field or longer than --max-post";
      skip_told_at_ = Clock::now();
      skipped_untold_ = 0;
    }
    events.push_back(StoreEvent::skipped(entries.skipped, std::move(problem)));
    // An oversized value was read in whole before it could be judged: give
    // its memory back rather than keep it in this thread's arena.
    if (entries.oversized) ::malloc_trim(0);
  }
  store_.hand_back(std::move(events));
}

bool RedisStore::Follower::show_newest(RedisConnection& redis, std::vector<StoreEvent> events) {
  auto loaded = load_newest(redis, store_.options_);
  if (!loaded) {
    fault(loaded.error().text);
    return false;
  }
  last_ = loaded->entries.last;
  mark_ = loaded->mark;
  served_ = loaded->entries.count;
  hand_back_entries(std::move(events), loaded->entries);
  return true;
}

std::optional<Located> RedisStore::Follower::connect() {
  auto source = store_.connect_source();
  if (!source) {
    fault(source.error().text);
    return std::nullopt;
  }
  if (!last_) {
    // The first load replaces whatever was shown meanwhile: the tail a
    // reload handed over, while the stream could not be read.
    std::vector<StoreEvent> events{StoreEvent::afresh({})};
    if (was_down_)
      events.push_back(StoreEvent::back(store_.label_ + ": reconnected to " + source->where));
    if (!show_newest(source->connection, std::move(events))) return std::nullopt;
    was_down_ = false;
  } else if (was_down_) {
    store_.hand_back({StoreEvent::back(store_.label_ + ": reconnected to " + source->where)});
    was_down_ = false;
  }
  backoff_ = kFirstBackoff;
  return std::move(*source);
}

RedisStore::Follower::Compared RedisStore::Follower::compare(Located& source) {
  RedisConnection& redis = source.connection;
  const RedisOptions& options = store_.options_;
  const std::string& label = store_.label_;
  if (options.replicas != 0) {
    if (auto up = replicating(redis); !up) {
      fault(source.where + ": " + up.error().text);
      return Compared::kFault;
    }
  }
  auto now = mark_of(redis, options.key);
  if (!now) {
    fault(now.error().text);
    return Compared::kFault;
  }
  // The bans, unless the writer changed them while they were read.
  const std::uint64_t changes = store_.ban_changes_.load();
  if (auto all = redis.command({"HGETALL", store_.bans_key_}); all) {
    BanList bans = bans_of(all->get());
    std::string text = bans.text();
    if (changes == store_.ban_changes_.load() && text != bans_text_) {
      bans_text_ = std::move(text);
      store_.hand_back({StoreEvent::bans_kept(std::move(bans))});
    }
  }
  const auto afresh = [&](std::string why) {
    return show_newest(redis, {StoreEvent::afresh(std::move(why))}) ? Compared::kLoaded
                                                                    : Compared::kFault;
  };
  if (stream_replaced(mark_, *now))
    return afresh(label + ": stream " + options.key +
                  " was deleted or replaced; showing it afresh");
  // Entries deleted (XDEL: a removal, or by hand), or trimmed below what is
  // served by more than --redis-max-entries trims: the stream as it is now.
  const bool behind = now->last_generated < mark_.last_generated;
  const bool trimmed = now->exists && now->length < served_ &&
                       (options.max_entries == 0 || now->length < options.max_entries);
  if (now->exists && !behind && (mark_.max_deleted < now->max_deleted || trimmed))
    return afresh(trimmed ? label + ": stream " + options.key +
                                " was trimmed below what was served; showing it as it is"
                          : std::string());
  // The master's stream went back (a dump restored, or a failover to a
  // replica that had not had the last entries): what it has now is the
  // history. A replica behind is only catching up.
  if (behind && options.replicas == 0)
    return afresh(label + ": stream " + options.key +
                  " went back to an older state (a restored dump?); showing it as it is");
  if (!behind) mark_ = *now;
  return Compared::kSame;
}

bool RedisStore::Follower::read_new(RedisConnection& redis) {
  const RedisOptions& options = store_.options_;
  auto read =
      redis.command({"XREAD", "COUNT", std::string(kReadCount), "BLOCK",
                     std::to_string(kBlock.count()), "STREAMS", options.key, last_->text()});
  if (!read) {
    fault(read.error().text);
    return false;
  }
  const redisReply* streams = read->get();
  if (streams->type != REDIS_REPLY_ARRAY || streams->elements == 0) return true;  // timed out
  const redisReply* stream = streams->element[0];
  if (stream->type != REDIS_REPLY_ARRAY || stream->elements != 2) return true;
  Entries entries;
  read_entries(stream->element[1], false, options.max_post, entries);
  if (entries.last) {
    last_ = entries.last;
    mark_ = after_reading(mark_, *entries.first, *entries.last, entries.count);
    served_ = std::min(served_ + entries.count, options.keep_lines);
  }
  hand_back_entries({}, entries);
  return true;
}

// The writer: acts (a removal, a ban) in their place among the posts, then
// each batch of posts, sent in one round trip and sent again on a new
// connection until the retry limit when the connection dies.
class RedisStore::Writer {
 public:
  explicit Writer(RedisStore& store)
      : store_(store),
        max_(std::to_string(store.options_.max_entries)),
        replicas_(std::to_string(store.options_.replicas)),
        wait_limit_(std::to_string(kWaitLimit.count())),
        not_confirmed_("not confirmed by " + replicas_ + " replicas within " + wait_limit_ +
                       " ms") {}
  void run();

 private:
  enum class Fate : std::uint8_t { kStored, kRefused, kAgain };
  // One batch of posts on its way, and what became of each so far.
  struct Batch {
    std::vector<std::string> posts;
    std::vector<std::uint64_t> numbers;
    std::vector<Fate> fates;
    std::vector<std::optional<std::string>> errors;
  };
  // A connection to the master by the deadline, or the last fault.
  std::optional<std::string> connect(Clock::time_point deadline);
  void run_acts();
  void write(std::vector<std::string> posts);
  // Sends the batch's posts still to go, and reads what became of them;
  // whether some must go again.
  bool send(Batch& batch);

  RedisStore& store_;
  std::optional<Located> master_;
  std::uint64_t moves_ = 0;
  std::chrono::milliseconds backoff_ = kFirstBackoff;
  const std::string max_;
  const std::string replicas_;
  const std::string wait_limit_;
  const std::string not_confirmed_;
};

void RedisStore::write_loop() { Writer(*this).run(); }

void RedisStore::Writer::run() {
  for (;;) {
    run_acts();
    std::vector<std::string> posts = store_.wait_for_posts();
    if (posts.empty()) {
      if (store_.stopped()) return;  // stopped with nothing left to write
      continue;                      // an act is next
    }
    write(std::move(posts));
  }
}

std::optional<std::string> RedisStore::Writer::connect(Clock::time_point deadline) {
  for (;;) {
    moves_ = store_.master_moves_.load();
    auto found = store_.locator_.master(kCommandTimeout);
    if (found) {
      master_ = std::move(*found);
      backoff_ = kFirstBackoff;
      return std::nullopt;
    }
    const auto left = deadline - Clock::now();
    if (left <= 0ms || store_.stopped()) return found.error().text;
    (void)store_.pause(
        std::min(backoff_, std::chrono::duration_cast<std::chrono::milliseconds>(left)));
    backoff_ = std::min(backoff_ * 2, std::chrono::milliseconds(kMaxBackoff));
  }
}

// An act comes after the posts submitted before it, which are written by now.
void RedisStore::Writer::run_acts() {
  while (auto act = store_.take_act()) {
    std::expected<std::uint64_t, std::string> done = std::unexpected(std::string());
    for (int attempt = 0; attempt < 2; ++attempt) {
      if (master_ && moves_ != store_.master_moves_.load()) master_.reset();
      if (!master_) {
        if (auto failed = connect(Clock::now() + kRetryLimit)) {
          done = std::unexpected(*failed);
          break;
        }
      }
      done = store_.run_act(master_->connection, *act);
      if (done) break;
      master_.reset();  // once more on a new connection: acts may be run twice
    }
    store_.hand_back(
        {StoreEvent::acted(act->ticket, done.value_or(0),
                           done ? std::string() : store_.label_ + ": " + done.error())});
  }
}

// A send whose connection died, or that Redis would not run yet, goes again
// on a new connection until the retry limit. A post whose fate the lost
// connection hid keeps its number, which keeps it from being stored twice
// (what one connection ran is a prefix of what it was sent); one that Redis
// said it did not run takes a new one.
void RedisStore::Writer::write(std::vector<std::string> posts) {
  Batch batch{std::move(posts), {}, {}, {}};
  const std::size_t n = batch.posts.size();
  batch.numbers.resize(n);
  for (auto& number : batch.numbers) number = store_.next_post_++;
  batch.fates.assign(n, Fate::kAgain);
  batch.errors.resize(n);
  const auto deadline = Clock::now() + kRetryLimit;
  for (;;) {
    if (master_ && moves_ != store_.master_moves_.load()) master_.reset();
    if (!master_) {
      if (auto failed = connect(deadline)) {
        for (std::size_t i = 0; i < n; ++i)
          if (batch.fates[i] == Fate::kAgain) batch.errors[i] = *failed;
        break;
      }
    }
    if (!send(batch) || Clock::now() >= deadline || store_.stopped()) break;
    master_.reset();
    (void)store_.pause(kFirstBackoff);
  }
  for (std::size_t i = 0; i < n; ++i)
    if (batch.fates[i] == Fate::kStored) batch.errors[i].reset();
  store_.hand_back_batch(std::move(batch.posts), batch.errors, store_.label_, false);
}

bool RedisStore::Writer::send(Batch& batch) {
  const RedisOptions& options = store_.options_;
  RedisConnection& redis = master_->connection;
  std::vector<std::size_t> sent;
  for (std::size_t i = 0; i < batch.posts.size(); ++i) {
    if (batch.fates[i] != Fate::kAgain) continue;
    const std::string number = std::to_string(batch.numbers[i]);
    redis.append({"EVAL", kAddScript, "2", options.key, store_.writer_key_, number, batch.posts[i],
                  max_, kWriterKeyLife});
    sent.push_back(i);
  }
  if (options.replicas != 0) redis.append({"WAIT", replicas_, wait_limit_});
  bool again = false;
  bool broken = false;
  std::vector<std::size_t> stored;
  for (const std::size_t i : sent) {
    if (broken) break;  // the rest stay to be sent again, as they are
    auto reply = redis.reply();
    if (reply) {
      batch.fates[i] = Fate::kStored;
      stored.push_back(i);
      continue;
    }
    batch.errors[i] = reply.error().text;
    switch (reply.error().kind) {
      case Kind::kBroken:
        broken = again = true;
        break;
      case Kind::kReadOnly:
      case Kind::kNotNow:
        again = true;
        batch.numbers[i] = store_.next_post_++;
        break;
      case Kind::kAuth:
      case Kind::kReply:
        batch.fates[i] = Fate::kRefused;
        break;
    }
  }
  if (options.replicas != 0 && !broken) {
    auto confirmed = redis.reply();
    if (!confirmed && confirmed.error().kind == Kind::kBroken) {
      again = true;
      for (const std::size_t i : stored) batch.fates[i] = Fate::kAgain;
    } else if (!confirmed || integer_of(confirmed->get()) < options.replicas) {
      const std::string failure = confirmed ? not_confirmed_ : confirmed.error().text;
      for (const std::size_t i : stored) {
        batch.fates[i] = Fate::kRefused;
        batch.errors[i] = failure;
      }
    }
  } else if (options.replicas != 0) {
    // The confirmation was lost with the connection: ask again.
    for (const std::size_t i : stored) batch.fates[i] = Fate::kAgain;
  }
  return again;
}

std::expected<std::uint64_t, std::string> RedisStore::run_act(RedisConnection& redis,
                                                              StoreAct& act) {
  if (act.kind == StoreAct::Kind::kRemove) return remove_entries(redis, act.match);
  const std::string field =
      format_network(act.kind == StoreAct::Kind::kBan ? act.ban.network : act.network);
  auto changed = act.kind == StoreAct::Kind::kBan
                     ? redis.command({"HSET", bans_key_, field, ban_line(act.ban)})
                     : redis.command({"HDEL", bans_key_, field});
  if (!changed) return std::unexpected(changed.error().text);
  ban_changes_.fetch_add(1);
  // Bans that ended go when the list changes, whoever set them.
  auto all = redis.command({"HGETALL", bans_key_});
  if (!all) return std::unexpected(all.error().text);
  BanList bans = bans_of(all->get());
  const std::int64_t now = unix_now();
  for (const Ban& ban : bans.bans()) {
    if (ban.ended(now)) (void)redis.command({"HDEL", bans_key_, format_network(ban.network)});
  }
  (void)bans.drop_ended(now);
  hand_back({StoreEvent::bans_kept(std::move(bans))});
  return 0;
}

// From the newest entry back, a thousand at a time: every matching entry of
// the stream, or the newest lines asked for, until all are found.
std::expected<std::uint64_t, std::string> RedisStore::remove_entries(RedisConnection& redis,
                                                                     const LineMatch& match) {
  constexpr std::size_t kPage = 1000;
  std::vector<std::string> doomed;
  std::vector<std::string> seen_newest;  // newest mode: lines seen, newest first
  std::size_t left = match.newest.size();
  std::string from = "+";
  for (;;) {
    auto page =
        redis.command({"XREVRANGE", options_.key, from, "-", "COUNT", std::to_string(kPage)});
    if (!page) return std::unexpected(page.error().text);
    const std::vector<IdAndLine> entries = ids_and_lines(page->get(), options_.max_post);
    for (const IdAndLine& entry : entries) {
      if (!entry.line) continue;
      if (!match.newest.empty()) {
        if (left > 0 && *entry.line == match.newest[left - 1]) {
          doomed.push_back(entry.id);
          --left;
        }
        continue;
      }
      const std::string_view line = *entry.line;
      const std::vector<bool> gone = match.removed(std::span(&line, 1));
      if (gone[0]) doomed.push_back(entry.id);
    }
    if (entries.size() < kPage || (!match.newest.empty() && left == 0)) break;
    from = "(" + entries.back().id;
  }
  for (std::size_t i = 0; i < doomed.size(); i += kPage) {
    std::vector<std::string_view> args{"XDEL", options_.key};
    for (std::size_t k = i; k < std::min(doomed.size(), i + kPage); ++k) args.push_back(doomed[k]);
    auto deleted = redis.command(args);
    if (!deleted) return std::unexpected(deleted.error().text);
  }
  return doomed.size();
}

void RedisStore::watch_loop() {
  auto backoff = kFirstBackoff;
  const std::string prefix = options_.place.master_name + " ";
  for (std::size_t attempt = 0; !stopped(); ++attempt) {
    auto sentinel = locator_.sentinel(attempt, kCommandTimeout);
    if (sentinel) {
      auto subscribed = sentinel->connection.command({"SUBSCRIBE", "+switch-master"});
      while (subscribed && !stopped()) {
        backoff = kFirstBackoff;
        auto message = sentinel->connection.reply_within(kBlock);
        if (!message) break;
        if (!*message) continue;
        // ["message", "+switch-master", "NAME OLD-IP OLD-PORT NEW-IP NEW-PORT"]
        const std::string_view text = reply_text(message->get(), 2);
        if (reply_text(message->get(), 0) != "message" || !text.starts_with(prefix)) continue;
        master_moves_.fetch_add(1);
        hand_back({StoreEvent::status(label_ + ": sentinel " + sentinel->where +
                                      " says the master moved: " + std::string(text))});
      }
    }
    (void)pause(backoff);
    backoff = std::min(backoff * 2, kMaxBackoff);
  }
}

}  // namespace natter::server
