// The tail, the store and the release of held requests.
#include "server/publisher.h"

#include "server/history_file.h"
#include "server/redis_store.h"

namespace natter::server {

// Appends posts to the tail, publishes the result and then tells the history loops. Without a
// store commit() does this at once; with one, a line goes to the store first and returns as an
// event in stored_, which take_stored() turns into tail lines. open_store() fills the tail from
// the store before anything is published.
Publisher::Publisher(const Options& options, Log& log, EventLoop& loop)
    : options_(options),
      log_(log),
      loop_(loop),
      tail_(options.keep_lines, options.max_history, options.max_reply_memory),
      stored_(loop) {}

// The store's threads stop before the inbox they hand to goes.
Publisher::~Publisher() { store_.reset(); }

std::expected<void, std::string> Publisher::open_store() {
  if (!options_.history_file.empty()) {
    HistoryFile::Recovered recovered;
    auto file = HistoryFile::open(options_.history_file, options_.keep_lines, options_.max_history,
                                  recovered, stored_);
    // A file that cannot be opened ends the start here, before store_ is set or anything is
    // published.
    if (!file) return std::unexpected(file.error());
    store_ = std::move(*file);
    if (!recovered.changed.empty()) log_.line(Cause::kStatus, recovered.changed);
    if (recovered.torn_bytes != 0) {
      log_.line(Cause::kStatus, options_.history_file + ": cut " +
                                    std::to_string(recovered.torn_bytes) +
                                    " bytes of a last line that had no line feed");
    }
    for (const std::string& line : recovered.lines) tail_.append(line);
  }
  if (options_.redis) {
    RedisOptions redis{options_.redis->host, options_.redis->port, options_.redis_key,
                       options_.redis_max_entries, options_.keep_lines};
    std::vector<std::string> lines;
    std::string problem;
    auto store = RedisStore::open(std::move(redis), lines, problem, stored_);
    if (!store) return std::unexpected(store.error());
    if (!problem.empty()) log_.line(Cause::kStatus, problem);
    for (const std::string& line : lines) tail_.append(line);
    store_ = std::move(*store);
  }
  (void)tail_.take_condemned();
  // Published directly, not through changed(), so loading neither releases requests nor sweeps the
  // loops.
  published_.publish(tail_.snapshot(), loop_.now());
  return {};
}

// True means the line is in the published history already; false means its outcome comes later,
// through take_stored().
bool Publisher::commit(std::string line) {
  if (store_) {
    store_->submit(std::move(line));  // shown once the store has it
    return false;
  }
  tail_.append(line);
  changed();
  return true;
}

// Returns the sum of the events' settled counts: events with 2, 0 and 1 give 3, whether or not
// they show a line.
std::uint64_t Publisher::take_stored() {
  std::uint64_t settled = 0;
  bool any = false;
  for (StoreEvent& event : stored_.take()) {
    settled += event.settled;
    if (!event.problem.empty())
      log_.line(event.is_refusal ? Cause::kPost : Cause::kStatus, event.problem);
    if (!event.show) continue;
    tail_.append(event.line);
    any = true;
  }
  // One publish covers the whole batch, so ten shown lines release the held requests once, with
  // all ten.
  if (any) changed();
  return settled;
}

// The history changed: every held request is answered now, with it.
void Publisher::changed() {
  // Publish before releasing: the loops answer from the published history, so the other order
  // could answer with the old one.
  published_.publish(tail_.snapshot(), loop_.now());
  release_all();
  if (tail_.take_condemned()) {
    for (const auto& loop : loops_) loop->sweep();
  }
}

UniqueFd Publisher::release_history_file() {
  // The cast gives null both without a store and for a store of another kind, and either way the
  // caller gets an empty descriptor.
  auto* file = dynamic_cast<HistoryFile*>(store_.get());
  return file != nullptr ? file->hand_over_file() : UniqueFd();
}

void Publisher::release_all() {
  for (const auto& loop : loops_) loop->release();
}

}  // namespace natter::server
