// The hold rule on its own, without sockets or clocks: which requests are
// held, for how long, and when a wrong hold is repaired.
#include "server/history/hold_rule.h"

#include <gtest/gtest.h>

#include <vector>

namespace natter::server {
namespace {

using namespace std::chrono_literals;
using Decision = HoldRule::Decision;

Sender address(std::uint8_t last) {
  AddressKey key{};
  key[10] = key[11] = 0xff;
  key[12] = 127;
  key[15] = last;
  return Sender{key, Sender::kNoLogin};
}

const Clock::time_point kStart{};

// One natter's exchange: answered with `version`, read, closed.
void answered(HoldRule& rule, const Sender& from, std::uint64_t version, Clock::time_point at,
              bool waited = false) {
  const auto token = rule.sent(from, version, waited, at);
  rule.closed(from, token, at);
}

TEST(HoldRule, HoldsOnlyARequestWhoseNatterHasTheNewestHistory) {
  const Sender a = address(1);
  struct Case {
    std::function<void(HoldRule&)> before;  // what the address did at kStart
    const char* what;
    std::uint64_t version;  // the newest history now
    Clock::duration after;  // when the request comes
    Decision expected;
  };
  const auto nothing = [](HoldRule&) {};
  const auto older = [&](HoldRule& r) { answered(r, a, 1, kStart); };
  const auto newest = [&](HoldRule& r) { answered(r, a, 2, kStart); };
  const auto waited = [&](HoldRule& r) { answered(r, a, 2, kStart, true); };
  const auto cut_short = [&](HoldRule& r) { r.revoke(a, r.sent(a, 2, true, kStart)); };
  const auto two = [&](HoldRule& r) {
    answered(r, a, 1, kStart);
    answered(r, a, 2, kStart + 1ms, true);
  };
  const auto elsewhere = [&](HoldRule& r) { answered(r, address(2), 2, kStart, true); };
  // Another sender (another login on the same loopback address, say) holds
  // ten requests and spends every token it can: the natter that missed a
  // change keeps its stale token, and is answered at once.
  const auto spent_by_another = [&](HoldRule& r) {
    answered(r, a, 1, kStart);
    const Sender other = sender_of_login(1002);
    for (int i = 0; i < 10; ++i) answered(r, other, 2, kStart, true);
    for (int i = 0; i < 10; ++i) (void)r.decide(other, 2, kStart + 1ms);
    for (int i = 0; i < 3; ++i) (void)r.decide(other, 2, kStart + 2ms);
  };
  const Case cases[] = {
      {nothing, "a new address", 1, 1ms, Decision::kAnswer},
      {older, "back with an older history", 2, 5ms, Decision::kAnswer},
      {newest, "back with the newest", 2, 5ms, Decision::kHoldShort},
      {waited, "back with the newest after a hold it sat out", 2, 5ms, Decision::kHoldLong},
      {cut_short, "an answer cut short", 2, 5ms, Decision::kAnswer},
      {waited, "its natter vanished half a second ago", 2, 500ms, Decision::kAnswer},
      {two, "one natter up to date and one not, behind one address", 2, 5ms, Decision::kAnswer},
      {elsewhere, "another address's token", 2, 5ms, Decision::kAnswer},
      {spent_by_another, "another sender spent what tokens it could", 2, 5ms, Decision::kAnswer},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    HoldRule rule;
    c.before(rule);
    EXPECT_EQ(rule.decide(a, c.version, kStart + c.after).decision, c.expected);
  }
}

// Two natters behind one address: the quick one comes back while the slow one
// is away with the older history. Whichever asks first, the slow one is
// answered at once.
TEST(HoldRule, TheSlowNatterThatMissedAChangeIsNeverHeld) {
  const Sender a = address(1);
  for (const bool slow_first : {false, true}) {
    SCOPED_TRACE(slow_first ? "slow first" : "quick first");
    HoldRule rule;
    answered(rule, a, 1, kStart);         // the slow one goes away with 1
    answered(rule, a, 2, kStart + 10ms);  // the quick one has 2
    if (!slow_first) {
      // The quick one is answered at once as well (the address has a natter
      // behind), and comes back with 2 again.
      EXPECT_EQ(rule.decide(a, 2, kStart + 11ms).decision, Decision::kAnswer);
      answered(rule, a, 2, kStart + 12ms);
    }
    EXPECT_EQ(rule.decide(a, 2, kStart + 100ms).decision, Decision::kAnswer) << "the slow one";
  }
}

// A new natter that took the token of one that is coming back is held; the
// one that comes back finds no token, and its arrival releases the other.
TEST(HoldRule, AWrongHoldIsRepairedByTheNextRequestOfItsAddress) {
  const Sender a = address(1);
  HoldRule rule;
  answered(rule, a, 3, kStart, true);
  const auto wrong = rule.decide(a, 3, kStart + 1ms);
  ASSERT_EQ(wrong.decision, Decision::kHoldLong);
  const auto owner = rule.decide(a, 3, kStart + 2ms);
  EXPECT_EQ(owner.decision, Decision::kAnswerAndRepair);
  EXPECT_NE(rule.repairs(a), wrong.repairs) << "the held request is not told";
  // Once nobody is held, a request without a token repairs nothing.
  rule.unheld(a);
  EXPECT_EQ(rule.decide(a, 3, kStart + 3ms).decision, Decision::kAnswer);
}

// Requests closed as soon as they are sent find no token. From the sender
// whose requests are held, they repair at most once per repair_every, the
// one put off made when it is due; from another sender, never.
TEST(HoldRule, CheapRequestsCannotRepairAtWill) {
  const Sender victim = address(1);
  struct Case {
    const char* what;
    Sender asker;
    std::uint64_t repairs_at_once;  // during the 50 requests
    bool owed;                      // one more when the put-off one is due
  };
  const Case cases[] = {
      {"the same sender", victim, 1, true},
      {"another login", sender_of_login(1002), 0, false},
      {"another address", address(2), 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    HoldRule rule;
    for (int i = 0; i < 8; ++i) answered(rule, victim, 3, kStart, true);
    for (int i = 0; i < 8; ++i)
      ASSERT_EQ(rule.decide(victim, 3, kStart + 1ms).decision, Decision::kHoldLong);
    const std::uint64_t before = rule.repairs(victim);
    std::vector<HoldRule::Verdict> owed;
    for (int i = 0; i < 50; ++i) {
      const auto verdict = rule.decide(c.asker, 3, kStart + 2ms + i * 2ms);
      if (verdict.decision == Decision::kAnswerAndRepairLater) owed.push_back(verdict);
    }
    EXPECT_EQ(rule.repairs(victim) - before, c.repairs_at_once);
    EXPECT_EQ(!owed.empty(), c.owed);
    if (owed.empty()) continue;
    EXPECT_EQ(owed.front().repair_at, kStart + 2ms + rule.times().repair_every);
    // Every loop that was told may ask; the repair is made once.
    int made = 0;
    for (const auto& verdict : owed) made += rule.repair_owed(c.asker, verdict.repair_at);
    EXPECT_EQ(made, 1);
    EXPECT_EQ(rule.repairs(victim) - before, c.repairs_at_once + 1);
  }
}

TEST(HoldRule, ForgetsAddressesThatWentQuiet) {
  HoldRule rule;
  for (std::uint8_t i = 1; i <= 50; ++i) answered(rule, address(i), 1, kStart);
  EXPECT_EQ(rule.senders(), 50u);
  (void)rule.decide(address(200), 1, kStart + 10s);
  EXPECT_LE(rule.senders(), 1u);
}

}  // namespace
}  // namespace natter::server
