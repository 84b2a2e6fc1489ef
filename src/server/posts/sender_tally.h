// What each sender did lately, minute by minute, for natter-admin senders:
// posts stored, slowed and refused. At most kMostSenders are kept; past it
// the one heard from least lately goes. Pure logic: the clock is handed in.
//
// Thread rules: the main loop's thread only.
#pragma once

#include <array>
#include <cstdint>
#include <unordered_map>
#include <vector>

#include "server/loop/clock.h"
#include "server/net/sender.h"

namespace natter::server {

class SenderTally {
 public:
  static constexpr std::size_t kMostSenders = 4096;
  static constexpr std::size_t kMinutes = 60;
  enum class Kind : std::uint8_t { kStored, kSlowed, kRefused };

  void count(const Sender& sender, Kind kind, Clock::time_point now);

  struct Row {
    Sender sender;
    std::uint64_t stored = 0;
    std::uint64_t slowed = 0;
    std::uint64_t refused = 0;
  };
  // Each sender's sums over the last `minutes` (at most kMinutes), the
  // busiest first, at most `most` of them.
  std::vector<Row> busiest(std::uint64_t minutes, Clock::time_point now, std::size_t most) const;

 private:
  struct Minute {
    std::int64_t minute = -1;  // since the clock's epoch
    std::uint64_t counts[3] = {0, 0, 0};
  };
  struct Record {
    std::array<Minute, kMinutes> minutes{};
    std::int64_t last = 0;
  };
  std::unordered_map<Sender, Record, SenderHash> senders_;
};

}  // namespace natter::server
