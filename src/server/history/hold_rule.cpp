// The tokens of the answers given, per address.
#include "server/history/hold_rule.h"

#include <algorithm>
#include <utility>

namespace natter::server {

void HoldRule::SenderTokens::erase(std::list<Token>::iterator token) {
  if (auto count = versions.find(token->version); count != versions.end() && --count->second == 0)
    versions.erase(count);
  by_id.erase(token->id);
  tokens.erase(token);
}

void HoldRule::forget_old(SenderTokens& address, std::uint64_t version,
                          Clock::time_point now) const {
  while (!address.tokens.empty()) {
    const Token& oldest = address.tokens.front();
    const auto age = now - oldest.stamp;
    if (age <= times_.remembered && (oldest.version >= version || age <= times_.live)) break;
    address.erase(address.tokens.begin());
  }
}

void HoldRule::sweep(Clock::time_point now) {
  auto due = next_sweep_.load(std::memory_order_relaxed);
  if (now.time_since_epoch().count() < due) return;
  const auto next = (now + times_.remembered).time_since_epoch().count();
  if (!next_sweep_.compare_exchange_strong(due, next, std::memory_order_relaxed)) return;
  const std::uint64_t version = version_.load(std::memory_order_relaxed);
  for (Shard& shard : shards_) {
    const std::lock_guard lock(shard.mutex);
    auto& table = shard.table;
    for (auto it = table.begin(); it != table.end();) {
      forget_old(it->second, version, now);
      it = it->second.tokens.empty() && it->second.held == 0 ? table.erase(it) : std::next(it);
    }
  }
}

HoldRule::Verdict HoldRule::decide(const Sender& sender, std::uint64_t version,
                                   Clock::time_point now) {
  for (auto seen = version_.load(std::memory_order_relaxed);
       seen < version &&
       !version_.compare_exchange_weak(seen, version, std::memory_order_relaxed);) {
  }
  sweep(now);
  Shard& in = shard(sender);
  const std::lock_guard lock(in.mutex);
  SenderTokens& address = in.table[sender];
  forget_old(address, version, now);
  auto& tokens = address.tokens;
  if (tokens.empty()) {
    if (address.held == 0) return {Decision::kAnswer, address.repairs};
    if (address.repairs != 0 && now - address.last_repair < times_.repair_every) {
      address.owed = true;
      return {Decision::kAnswerAndRepairLater, address.repairs,
              address.last_repair + times_.repair_every};
    }
    ++address.repairs;
    address.last_repair = now;
    return {Decision::kAnswerAndRepair, address.repairs};
  }
  const auto fresh = [&](const Token& token) { return now - token.stamp <= times_.live; };
  if (address.versions.begin()->first < version) {
    // Some natter of the address missed a change: answered at once. Where
    // few natters are under way, it takes the token of an answer given a
    // moment ago, its own unless two closed within that moment, so that a
    // quick natter never takes the stale token of a slow one. Where many
    // are, that would be another's as often as not: it takes the oldest,
    // since natters on paths alike come back in the order they closed.
    const auto newest = std::prev(tokens.end());
    const bool just_given = tokens.size() <= kFewUnderWay && newest->version >= version &&
                            now - newest->stamp <= times_.moment;
    address.erase(just_given ? newest : tokens.begin());
    return {Decision::kAnswer, address.repairs};
  }
  // Natters come back in about the order they closed: the oldest token is
  // the likeliest to be this one's. One past `live` is most likely a natter
  // on a slow path, its own: answered at once.
  const auto oldest = tokens.begin();
  const bool hold = fresh(*oldest);
  const bool waited = oldest->waited;
  address.erase(oldest);
  if (!hold) return {Decision::kAnswer, address.repairs};
  ++address.held;
  return {waited ? Decision::kHoldLong : Decision::kHoldShort, address.repairs};
}

void HoldRule::unheld(const Sender& sender) {
  Shard& in = shard(sender);
  const std::lock_guard lock(in.mutex);
  const auto it = in.table.find(sender);
  if (it != in.table.end() && it->second.held != 0) --it->second.held;
}

std::uint64_t HoldRule::repairs(const Sender& sender) const {
  const Shard& in = shard(sender);
  const std::lock_guard lock(in.mutex);
  const auto it = in.table.find(sender);
  return it == in.table.end() ? 0 : it->second.repairs;
}

bool HoldRule::repair_owed(const Sender& sender, Clock::time_point now) {
  Shard& in = shard(sender);
  const std::lock_guard lock(in.mutex);
  const auto it = in.table.find(sender);
  if (it == in.table.end() || !std::exchange(it->second.owed, false) || it->second.held == 0)
    return false;
  ++it->second.repairs;
  it->second.last_repair = now;
  return true;
}

std::uint64_t HoldRule::sent(const Sender& sender, std::uint64_t version, bool waited,
                             Clock::time_point now) {
  const std::uint64_t id = next_token_.fetch_add(1, std::memory_order_relaxed);
  Shard& in = shard(sender);
  const std::lock_guard lock(in.mutex);
  SenderTokens& address = in.table[sender];
  address.tokens.push_back({id, version, now, waited});
  address.by_id.emplace(id, std::prev(address.tokens.end()));
  ++address.versions[version];
  return id;
}

void HoldRule::closed(const Sender& sender, std::uint64_t token, Clock::time_point now) {
  Shard& in = shard(sender);
  const std::lock_guard lock(in.mutex);
  const auto it = in.table.find(sender);
  if (it == in.table.end()) return;
  if (const auto held = it->second.by_id.find(token); held != it->second.by_id.end())
    held->second->stamp = now;
}

void HoldRule::revoke(const Sender& sender, std::uint64_t token) {
  Shard& in = shard(sender);
  const std::lock_guard lock(in.mutex);
  const auto it = in.table.find(sender);
  if (it == in.table.end()) return;
  if (const auto held = it->second.by_id.find(token); held != it->second.by_id.end())
    it->second.erase(held->second);
}

std::vector<std::pair<Sender, std::uint64_t>> HoldRule::held_by_sender() const {
  std::vector<std::pair<Sender, std::uint64_t>> held;
  for (const Shard& in : shards_) {
    const std::lock_guard lock(in.mutex);
    for (const auto& [sender, address] : in.table)
      if (address.held != 0) held.emplace_back(sender, address.held);
  }
  return held;
}

std::size_t HoldRule::senders() const {
  std::size_t count = 0;
  for (const Shard& shard : shards_) {
    const std::lock_guard lock(shard.mutex);
    count += shard.table.size();
  }
  return count;
}

}  // namespace natter::server
