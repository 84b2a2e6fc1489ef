// The tokens of the answers given, per address.
#include "server/hold_rule.h"

#include <algorithm>

namespace natter::server {

using namespace std::chrono_literals;

void HoldRule::forget_old(Address& address, Clock::time_point now) const {
  std::erase_if(address.tokens,
                [&](const Token& token) { return now - token.stamp > times_.remembered; });
}

// Addresses that nobody asked from for a while are found only by a look at
// the whole table, about once per remembered period.
void HoldRule::sweep(Clock::time_point now) {
  if (now - swept_ < times_.remembered) return;
  swept_ = now;
  for (auto it = table_.begin(); it != table_.end();) {
    forget_old(it->second, now);
    it = it->second.tokens.empty() && it->second.held == 0 ? table_.erase(it) : std::next(it);
  }
}

HoldRule::Verdict HoldRule::decide(const AddressKey& group, std::uint64_t version,
                                   Clock::time_point now) {
  const std::lock_guard lock(mutex_);
  sweep(now);
  Address& address = table_[group];
  forget_old(address, now);
  auto& tokens = address.tokens;
  // A token of an older history counts for `live` only: its natter, if it
  // comes back within that, is answered at once; a natter on a slower path
  // is answered at once anyway.
  std::erase_if(tokens, [&](const Token& token) {
    return token.version < version && now - token.stamp > times_.live;
  });
  auto oldest = tokens.end();
  auto oldest_fresh = tokens.end();
  auto newest_fresh = tokens.end();
  bool stale = false;
  for (auto it = tokens.begin(); it != tokens.end(); ++it) {
    if (it->version < version) stale = true;
    if (oldest == tokens.end() || it->stamp < oldest->stamp) oldest = it;
    if (it->version >= version && now - it->stamp <= times_.live) {
      if (oldest_fresh == tokens.end() || it->stamp < oldest_fresh->stamp) oldest_fresh = it;
      if (newest_fresh == tokens.end() || it->stamp > newest_fresh->stamp) newest_fresh = it;
    }
  }
  if (stale) {
    // Some natter of the address missed a change. The request takes a token
    // of the newest history when there is one, so that the stale token
    // stays for the natter it belongs to, however quick the others are.
    tokens.erase(newest_fresh != tokens.end() ? newest_fresh : oldest);
    return {Decision::kAnswer, address.repairs};
  }
  if (oldest_fresh != tokens.end()) {
    // Natters come back in about the order they closed: the oldest token is
    // the likeliest to be this one's.
    const bool waited = oldest_fresh->waited;
    tokens.erase(oldest_fresh);
    ++address.held;
    return {waited ? Decision::kHoldLong : Decision::kHoldShort, address.repairs};
  }
  if (!tokens.empty()) {
    tokens.erase(oldest);  // a natter on a slow path, most likely: its own
    return {Decision::kAnswer, address.repairs};
  }
  if (address.held == 0) return {Decision::kAnswer, address.repairs};
  ++address.repairs;
  return {Decision::kAnswerAndRepair, address.repairs};
}

void HoldRule::unheld(const AddressKey& group) {
  const std::lock_guard lock(mutex_);
  const auto it = table_.find(group);
  if (it != table_.end() && it->second.held != 0) --it->second.held;
}

std::uint64_t HoldRule::repairs(const AddressKey& group) const {
  const std::lock_guard lock(mutex_);
  const auto it = table_.find(group);
  return it == table_.end() ? 0 : it->second.repairs;
}

std::uint64_t HoldRule::sent(const AddressKey& group, std::uint64_t version, bool waited,
                             Clock::time_point now) {
  const std::lock_guard lock(mutex_);
  const std::uint64_t id = next_token_++;
  table_[group].tokens.push_back({id, version, now, waited});
  return id;
}

void HoldRule::closed(const AddressKey& group, std::uint64_t token, Clock::time_point now) {
  const std::lock_guard lock(mutex_);
  const auto it = table_.find(group);
  if (it == table_.end()) return;
  for (Token& held : it->second.tokens)
    if (held.id == token) held.stamp = now;
}

void HoldRule::revoke(const AddressKey& group, std::uint64_t token) {
  const std::lock_guard lock(mutex_);
  const auto it = table_.find(group);
  if (it == table_.end()) return;
  std::erase_if(it->second.tokens, [&](const Token& held) { return held.id == token; });
}

std::size_t HoldRule::addresses() const {
  const std::lock_guard lock(mutex_);
  return table_.size();
}

}  // namespace natter::server
