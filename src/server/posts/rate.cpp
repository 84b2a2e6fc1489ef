// The post rate, its waiting posts and what the log says of slowed senders.
#include "server/posts/rate.h"

#include <algorithm>
#include <cmath>

#include "server/posts/tunables.h"

namespace natter::server {
// Gives each sender a bucket of tokens and stores its posts as the tokens allow. take_in() counts
// a post into the bucket or turns it away, then admit() stores it at once or files it in the
// sender's runs, which drain() empties token by token. If posts are left, the sender gets an entry
// in token_waits_, and on_time() drains it again when that is due. A bucket's `waiting` runs from
// take_in() to store(), while waiting_posts_ covers just the posts in runs. A first slowed post
// opens a spell in Slowing, which tell() reports on and tell_over() closes.
Rate::Bucket& Rate::bucket(const Sender& sender, Clock::time_point now) {
  auto found = buckets_.find(sender);
  if (found == buckets_.end()) {
    found = buckets_.try_emplace(sender, sender.machine()).first;
    // A new sender has its whole burst, and with `at` set to now the refill below adds nothing.
    found->second.tokens = static_cast<double>(options_.post_burst);
    found->second.at = now;
  }
  refill(found->second, now);
  return found->second;
}

// Tokens are worked out when the bucket is used, with no timer: at a burst of 10 and a rate of 2,
// 3 tokens become 6 after 1.5 s, and 10, not 13, after 5 s.
void Rate::refill(Bucket& tokens, Clock::time_point now) const noexcept {
  const double seconds = std::chrono::duration<double>(now - tokens.at).count();
  tokens.tokens = std::min(static_cast<double>(options_.post_burst),
                           tokens.tokens + seconds * static_cast<double>(options_.post_rate));
  tokens.at = now;
}

bool Rate::take_token(Bucket& tokens) noexcept {
  // While the rate doesn't count, posts pass without touching the tokens, which is how store_all()
  // gets drain() to empty the runs.
  if (!counts()) return true;
  if (tokens.tokens < 1) return false;
  tokens.tokens -= 1;
  return true;
}

// Called once take_token() has failed, so there is less than one token and the rate isn't 0. At
// 0.25 tokens and a rate of 2 the wait is 0.75 / 2 = 0.375 s, rounded up so that the wake-up
// doesn't come just before the token is whole.
Clock::time_point Rate::token_due(const Bucket& tokens, Clock::time_point now) const {
  const auto wait =
      std::chrono::duration<double>((1 - tokens.tokens) / static_cast<double>(options_.post_rate));
  return now + std::chrono::ceil<Clock::duration>(wait);
}

bool Rate::refuses(const Sender& sender, const Bucket& tokens, const RunKey& key,
                   Clock::time_point now) const noexcept {
  // The bound on bytes holds for the machine too, whatever run the post would join.
  if (tokens.waiting_bytes >= options_.max_pending / kWaitingShare) return true;
  // With a max_waiting of 100, a person's post is refused from 100 waiting on; the machine's is
  // refused from 100 to 199 only if it would join the largest run, and from 200 on in any case.
  if (tokens.waiting < options_.max_waiting) return false;
  // One person's posts are refused past the bound; the machine's are refused
  // first where they would join its largest run.
  return !sender.machine() || tokens.waiting >= 2 * options_.max_waiting ||
         tokens.runs.joins_largest(key, now);
}

bool Rate::would_refuse(const Sender& sender, const AddressKey& key,
                        Clock::time_point now) const noexcept {
  if (!counts()) return false;
  const auto found = buckets_.find(sender);
  return found != buckets_.end() && refuses(sender, found->second, RunKey{key}, now);
}

bool Rate::past_bound(const Sender& sender) const noexcept {
  if (!counts()) return false;
  const auto found = buckets_.find(sender);
  return found != buckets_.end() &&
         (found->second.waiting >= options_.max_waiting ||
          found->second.waiting_bytes >= options_.max_pending / kWaitingShare);
}

void Rate::refused_early(const Sender& sender, const AddressKey& key,
                         Clock::time_point now) noexcept {
  const auto found = buckets_.find(sender);
  if (found != buckets_.end()) refused(found->second, RunKey{key}, now);
}

void Rate::refused(Bucket& tokens, const RunKey& key, Clock::time_point now) noexcept {
  tokens.runs.refused(key, now);
  // Outside a spell no log line would report the count, but the run above is still kept going.
  if (!tokens.slowing.open) return;
  ++tokens.slowing.refused;
  ++tokens.slowing.refused_in_all;
}

bool Rate::take_in(Pending& post, const AddressKey& key, std::uint64_t bytes, Clock::time_point now,
                   std::size_t& waiting) {
  const Sender& sender = post.sender;
  Bucket& tokens = bucket(sender, now);
  // Read before this post is added, so the caller gets the count of the others, on refusal too.
  waiting = tokens.waiting;
  RunKey run{key};
  if (sender.machine() && post.seen < Sender::kMachine && tokens.waiting >= options_.max_waiting)
    run.login = post.seen;
  // Judged by arrival, as admit() files it, so a late turn of the loop doesn't widen the gaps
  // between posts.
  if (refuses(sender, tokens, run, post.arrived)) {
    refused(tokens, run, post.arrived);
    return false;
  }
  // Kept with the post, so that admit() files it under the key it was judged by, even if the
  // sender has dropped below the bound since.
  post.run = run;
  ++tokens.waiting;
  // store() takes off post.line.size() for a post marked counted, so `bytes` has to be that same
  // size or the sum drifts.
  tokens.waiting_bytes += bytes;
  return true;
}

std::size_t Rate::waiting_of(const Sender& sender) const noexcept {
  const auto found = buckets_.find(sender);
  return found == buckets_.end() ? 0 : found->second.waiting;
}

void Rate::admit(std::list<Pending>& from, std::list<Pending>::iterator post,
                 const sockaddr_storage& peer, Clock::time_point now) {
  Pending& pending = *post;
  // A copy, since drain() may take this very post out of the runs and destroy the list node
  // `pending` refers to.
  const Sender sender = pending.sender;
  Bucket& tokens = bucket(sender, now);
  // A new post may not pass those in the runs, and testing that first keeps a token from being
  // spent on a post that must wait.
  if (tokens.runs.empty() && take_token(tokens)) {
    store(tokens, pending, now);
    from.erase(post);
    return;
  }
  tokens.runs.add(from, post, pending.run, pending.arrived);
  // Comes before drain(), which may store this post at once and lower the totals raised here.
  slowed(sender, tokens, pending, peer, now);
  drain(sender, tokens, now);
}

void Rate::drain(const Sender& sender, Bucket& tokens, Clock::time_point now) {
  refill(tokens, now);
  // With 2.6 tokens and five posts, two are stored and 0.6 is left towards the third.
  while (!tokens.runs.empty() && take_token(tokens)) {
    Pending post = tokens.runs.take();
    --waiting_posts_;
    waiting_bytes_ -= post.line.size();
    store(tokens, post, now);
  }
  // The flag keeps a sender to one entry in token_waits_, however many posts join its runs
  // meanwhile.
  if (!tokens.runs.empty() && !tokens.waits_for_token) {
    tokens.waits_for_token = true;
    token_waits_.emplace_back(token_due(tokens, now), sender);
  }
}

void Rate::store(Bucket& tokens, Pending& post, Clock::time_point now) {
  if (post.counted) {
    --tokens.waiting;
    tokens.waiting_bytes -= post.line.size();
    if (tokens.waiting == 0) tokens.slowing.calm = now;
  }
  store_.store(post);
}

bool Rate::machine_slowed() const noexcept {
  const auto found = buckets_.find(sender_of_machine());
  return found != buckets_.end() && found->second.slowing.open;
}

// A post begins to wait for its sender's token.
void Rate::slowed(const Sender& sender, Bucket& tokens, const Pending& post,
                  const sockaddr_storage& peer, Clock::time_point now) {
  ++waiting_posts_;
  waiting_bytes_ += post.line.size();
  bump(counters_.posts_slowed);
  tally_.count(sender, SenderTally::Kind::kSlowed, now);
  Slowing& slowing = tokens.slowing;
  ++slowing.slowed;
  ++slowing.slowed_in_all;
  if (post.seen == Sender::kMachine) {
    ++slowing.gone;
  } else if (post.seen != Sender::kNoLogin) {
    ++slowing.seen[post.seen];
  }
  if (slowing.open) return;
  slowing.open = true;
  slowing.began = now;
  slowing.peer = peer;
  slowing.told = Clock::time_point{};
  starting_.push_back(sender);
  slowing_.push_back(sender);
  // If others are listed already, their check is pending and isn't pushed back.
  if (slowing_.size() == 1) next_tell_ = now + kTellCheck;
}

// "127.0.0.1: posts slowed by --post-rate: 40 slowed, 38 waiting", with what
// was refused, and for the machine the owners seen of those slowed.
void Rate::tell(const Sender& sender, Bucket& tokens, Clock::time_point now) {
  Slowing& slowing = tokens.slowing;
  std::string text = describe(sender, slowing.peer) +
                     ": posts slowed by --post-rate: " + std::to_string(slowing.slowed) +
                     " slowed, " + std::to_string(tokens.waiting) + " waiting";
  if (slowing.refused != 0) text += ", " + std::to_string(slowing.refused) + " refused";
  if (!slowing.seen.empty()) {
    std::uint64_t seen = 0;
    auto most = slowing.seen.begin();
    for (auto entry = slowing.seen.begin(); entry != slowing.seen.end(); ++entry) {
      seen += entry->second;
      // The map has no set order, so a tie goes to the lower uid: with 1001 and 1000 on 5 each and
      // 1002 on 2, the line names uid 1000 on 5 and other logins on 7.
      if (entry->second > most->second ||
          (entry->second == most->second && entry->first < most->first))
        most = entry;
    }
    text += "; owners seen while young: uid " + std::to_string(most->first) + " on " +
            std::to_string(most->second) + ", other logins on " +
            std::to_string(seen - most->second) + ", gone on " + std::to_string(slowing.gone);
  }
  log_.line(Cause::kRate, text);
  slowing.told = now;
  slowing.slowed = 0;
  slowing.refused = 0;
  slowing.seen.clear();
  slowing.gone = 0;
}

void Rate::tell_over(const Sender& sender, Bucket& tokens, Clock::time_point now) {
  Slowing& slowing = tokens.slowing;
  // Measured to the last store, so the quiet time before this line isn't counted.
  const auto seconds =
      std::chrono::duration_cast<std::chrono::seconds>(slowing.calm - slowing.began).count();
  std::string text = describe(sender, slowing.peer) +
                     ": posts no longer slowed: " + std::to_string(slowing.slowed_in_all) +
                     " slowed";
  if (slowing.refused_in_all != 0)
    text += ", " + std::to_string(slowing.refused_in_all) + " refused";
  log_.line(Cause::kRate, text + " in " + std::to_string(seconds) + " s, every slowed one stored");
  (void)now;
  slowing = Slowing{};
}

void Rate::follow_up(Clock::time_point now) {
  for (const Sender& sender : starting_) {
    const auto found = buckets_.find(sender);
    if (found != buckets_.end() && found->second.slowing.open) tell(sender, found->second, now);
  }
  starting_.clear();
}

void Rate::store_all(Clock::time_point now) {
  // Set before the drains, which would otherwise stop at the last token.
  unlimited_ = true;
  for (auto& [sender, tokens] : buckets_) drain(sender, tokens, now);
}

void Rate::on_time(Clock::time_point now) {
  while (!token_waits_.empty() && token_waits_.front().first <= now) {
    const Sender sender = token_waits_.front().second;
    token_waits_.pop_front();
    const auto found = buckets_.find(sender);
    if (found == buckets_.end()) continue;
    // Cleared before drain(), which queues the sender again only if the flag is down; left up, the
    // remaining posts would have no wake-up.
    found->second.waits_for_token = false;
    drain(sender, found->second, now);
  }
  if (!slowing_.empty() && now >= next_tell_) {
    next_tell_ = now + kTellCheck;
    std::erase_if(slowing_, [&](const Sender& sender) {
      const auto found = buckets_.find(sender);
      if (found == buckets_.end()) return true;
      Bucket& tokens = found->second;
      if (tokens.waiting == 0 && now - tokens.slowing.calm >= kTellSlowedEvery) {
        tell_over(sender, tokens, now);
        return true;
      }
      if (tokens.slowing.slowed != 0 && now - tokens.slowing.told >= kTellSlowedEvery)
        tell(sender, tokens, now);
      return false;
    });
  }
  if (now >= next_sweep_) {
    next_sweep_ = now + kBucketSweep;
    const auto burst = static_cast<double>(options_.post_burst);
    const auto rate = static_cast<double>(options_.post_rate);
    // A bucket full again says nothing; one whose posts wait never fills.
    std::erase_if(buckets_, [&](const auto& entry) {
      // A sender met again starts with a full bucket, so dropping a full one loses nothing. An
      // open spell keeps its bucket for the closing line.
      const Bucket& tokens = entry.second;
      return tokens.waiting == 0 && !tokens.waits_for_token && !tokens.slowing.open &&
             tokens.tokens + std::chrono::duration<double>(now - tokens.at).count() * rate >= burst;
    });
  }
}

Clock::time_point Rate::next_deadline() const noexcept {
  // The sweep isn't a deadline: it is done whenever on_time() next runs after it is due.
  auto next = token_waits_.empty() ? Clock::time_point::max() : token_waits_.front().first;
  return slowing_.empty() ? next : std::min(next, next_tell_);
}

}  // namespace natter::server
