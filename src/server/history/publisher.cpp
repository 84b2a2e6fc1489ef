// The tail, the store and the release of held requests.
#include "server/history/publisher.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>

#include "common/write_all.h"
#include "server/ops/handover.h"
#include "server/store/history_file.h"
#include "server/store/redis/redis_store.h"

namespace natter::server {

// Takes posts on the main loop and makes them visible to the history loops. With no store,
// commit() puts a line straight into the tail; with one, the line goes to the store and enters the
// tail only when take_stored() collects its event from the inbox. Both paths lead to changed(),
// which publishes a snapshot before it tells the loops. open_store() fills the tail at the start,
// and suspend_store() hands the history on at a reload.
Publisher::Publisher(const Options& options, Log& log, EventLoop& loop, MainCounters& counters)
    : options_(options),
      log_(log),
      loop_(loop),
      counters_(counters),
      tail_(options.keep_lines, options.max_history, options.max_reply_memory),
      stored_(loop) {}

// The store's threads stop before the inbox they hand to goes.
Publisher::~Publisher() { store_.reset(); }

std::expected<void, std::string> Publisher::open_store() {
  // The store is what a reload hands over: one the options name afresh
  // (another history file, or one where there was none, or none where there
  // was one) needs a restart, and the reload fails, saying so.
  if (started_by_reload()) {
    const HandedHistory file = handed_history(options_.history_file);
    if (file.handed != !options_.history_file.empty() || (file.handed && !file.same))
      return std::unexpected("the store changes only at a restart: this reload was handed " +
                             std::string(file.handed ? "another history file" : "no history file"));
  }
  const HandedText handed = take_handed_memory();
  if (!options_.history_file.empty()) {
    HistoryFile::Recovered recovered;
    auto file = HistoryFile::open(options_.history_file, options_.keep_lines, options_.max_history,
                                  options_.history_max_bytes, recovered, stored_);
    if (!file) return std::unexpected(file.error());
    store_ = std::move(*file);
    if (!recovered.changed.empty()) log_.line(Cause::kStatus, recovered.changed);
    if (recovered.torn_bytes != 0) {
      log_.line(Cause::kStatus, options_.history_file + ": cut " +
                                    std::to_string(recovered.torn_bytes) +
                                    " bytes of a last line that had no line feed");
    }
    for (const std::string& line : recovered.lines) tail_.append(line);
    loaded_bans_ = std::move(recovered.bans);
  }
  if (options_.redis || !options_.redis_sentinels.empty()) {
    auto redis = RedisOptions::from(options_);
    if (!redis) return std::unexpected(redis.error());
    std::vector<std::string> lines;
    std::string problem;
    auto store = RedisStore::open(std::move(*redis), lines, problem, stored_);
    if (!store) return std::unexpected(store.error());
    if (!problem.empty()) {
      log_.line(Cause::kStatus, problem);
      counters_.store_up.store(0, std::memory_order_relaxed);
      // A reload while Redis cannot be reached: the tail the old program
      // served is shown until the stream can be read, which replaces it.
      if (!handed.empty()) tail_.append_lines(handed.text());
    }
    for (const std::string& line : lines) tail_.append(line);
    store_ = std::move(*store);
  }
  // A reload of a chat kept in memory hands it over; the history file keeps its own.
  if (!store_) tail_.append_lines(handed.text());
  changed();  // no loop is attached yet: this only publishes
  return {};
}

bool Publisher::commit(std::string line, Clock::time_point ended) {
  if (store_) {
    // Queued in the order of submission, so that take_stored() can pair each settled post with the
    // front entry.
    in_store_.push_back({loop_.now(), ended});
    store_->submit(std::move(line));  // shown once the store has it
    return false;
  }
  tail_.append(line);
  changed();
  // Counted after changed(), so the observed time includes telling the loops.
  count_stored(line.size(), ended);
  return true;
}

void Publisher::count_stored(std::uint64_t bytes, Clock::time_point ended) {
  bump(counters_.posts_stored);
  bump(counters_.post_bytes_stored, bytes);
  counters_.post_release.observe(loop_.now() - ended);
}

std::uint64_t Publisher::take_stored() {
  std::uint64_t settled = 0;
  bool any = false;
  std::vector<InStore> shown_ours;
  for (StoreEvent& event : stored_.take()) {
    settled += event.settled;
    if (!event.problem.empty())
      log_.line(event.is_refusal ? Cause::kPost : Cause::kStatus, event.problem);
    if (event.up) counters_.store_up.store(*event.up ? 1 : 0, std::memory_order_relaxed);
    // One of this server's posts, settled: stored or refused.
    const bool ours = event.settled != 0 || event.is_refusal;
    if (ours && !in_store_.empty()) {
      const InStore post = in_store_.front();
      in_store_.pop_front();
      counters_.store_commit.observe(loop_.now() - post.handed);
      if (event.is_refusal) {
        bump(counters_.refused_store);
      } else {
        bump(counters_.posts_stored);
        bump(counters_.post_bytes_stored, event.settled);
        if (event.show) shown_ours.push_back(post);
      }
    }
    bump(counters_.store_skipped, event.skipped_entries);
    if (moderation_ != nullptr && event.act)
      moderation_->acted(*event.act, event.removed, event.problem);
    if (moderation_ != nullptr && event.bans) moderation_->bans_kept(std::move(*event.bans));
    if (event.starts_afresh) {
      tail_.clear();
      any = true;
    }
    if (!event.show) continue;
    tail_.append(event.line);
    any = true;
  }
  if (any) changed();
  // Released now, with the change these posts made.
  for (const InStore& post : shown_ours) counters_.post_release.observe(loop_.now() - post.ended);
  return settled;
}

bool Publisher::act(StoreAct act) {
  if (!store_) return false;
  store_->act(std::move(act));
  return true;
}

std::size_t Publisher::remove(const LineMatch& match) {
  const std::vector<std::string_view> lines = tail_.kept();
  const std::size_t gone = tail_.remove(match.removed(lines));
  if (gone != 0) changed();
  return gone;
}

std::vector<std::string> Publisher::newest(std::size_t count) const {
  const std::vector<std::string_view> lines = tail_.kept();
  const std::size_t from = lines.size() > count ? lines.size() - count : 0;
  return {lines.begin() + static_cast<std::ptrdiff_t>(from), lines.end()};
}

// The history changed: every held request is answered now, with it.
void Publisher::changed() {
  // The order matters: the snapshot is published before the release, so a loop that is told to
  // answer finds the new history. The sweep is told after the release.
  const auto snapshot = tail_.snapshot();
  counters_.history_lines.store(tail_.lines(), std::memory_order_relaxed);
  counters_.history_bytes.store(snapshot.text.size(), std::memory_order_relaxed);
  published_.publish(snapshot, loop_.now());
  release_all();
  if (tail_.take_condemned()) {
    if (tell_) tell_(Tell::kSweep);
  }
}

Result<Publisher::Suspended> Publisher::suspend_store() {
  Suspended suspended;
  if (store_) {
    suspended.history = store_->suspend();
    if (suspended.history >= 0) return suspended;
  }
  // Every line and its order: the kept text, one line per post. A shared
  // store gets it too, for a new program that cannot reach the store yet.
  suspended.memory.reset(::memfd_create("natter-history", MFD_CLOEXEC));
  if (!suspended.memory) return fail(Error::last_system());
  const int fd = suspended.memory.get();
  const auto snapshot = tail_.snapshot();
  if (!snapshot.text.empty()) {
    if (auto written = write_all(fd, snapshot.text); !written) return fail(written.error());
    if (auto written = write_all(fd, "\n"); !written) return fail(written.error());
  }
  return suspended;
}

void Publisher::resume_store() {
  if (store_) store_->resume();
}

// Changes no history itself, and does nothing until tell_with() has set a receiver.
void Publisher::release_all() {
  if (tell_) tell_(Tell::kRelease);
}

}  // namespace natter::server
