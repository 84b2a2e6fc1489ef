// The senders' minute counts.
#include "server/posts/sender_tally.h"

#include <algorithm>

namespace natter::server {
namespace {

// Keeps, for a bounded number of senders, a ring of per-minute counts of posts stored, slowed and
// refused. count() writes into the slot of the current minute, and busiest() sums the slots of the
// last minutes into sorted rows. Old slots aren't cleared as time passes, so both go by the minute
// number kept in each slot.
std::int64_t minute_of(Clock::time_point now) {
  return std::chrono::duration_cast<std::chrono::minutes>(now.time_since_epoch()).count();
}

}  // namespace

void SenderTally::count(const Sender& sender, Kind kind, Clock::time_point now) {
  const std::int64_t minute = minute_of(now);
  auto found = senders_.find(sender);
  if (found == senders_.end()) {
    if (senders_.size() >= kMostSenders) {
      // Makes room by dropping a sender whose last count is oldest; the scan is run only for a new
      // sender when the table is full.
      senders_.erase(std::min_element(
          senders_.begin(), senders_.end(),
          [](const auto& a, const auto& b) { return a.second.last < b.second.last; }));
    }
    found = senders_.emplace(sender, Record{}).first;
  }
  Record& record = found->second;
  record.last = minute;
  Minute& slot = record.minutes[static_cast<std::size_t>(minute) % kMinutes];
  // The slot may hold a minute from an earlier lap of the ring, whose counts must not be added to.
  if (slot.minute != minute) slot = Minute{minute, {0, 0, 0}};
  // The values of Kind have to match the order busiest() reads: stored, slowed, refused.
  ++slot.counts[static_cast<std::size_t>(kind)];
}

std::vector<SenderTally::Row> SenderTally::busiest(std::uint64_t minutes, Clock::time_point now,
                                                   std::size_t most) const {
  const std::int64_t to = minute_of(now);
  // Both ends are included: at minute 100, 5 minutes gives 96 to 100, and 0 gives an empty range.
  // The cap comes before the cast, so a huge `minutes` can't overflow.
  const std::int64_t from =
      to - static_cast<std::int64_t>(std::min<std::uint64_t>(minutes, kMinutes)) + 1;
  std::vector<Row> rows;
  for (const auto& [sender, record] : senders_) {
    if (record.last < from) continue;
    Row row{sender};
    for (const Minute& slot : record.minutes) {
      if (slot.minute < from || slot.minute > to) continue;
      row.stored += slot.counts[0];
      row.slowed += slot.counts[1];
      row.refused += slot.counts[2];
    }
    if (row.stored + row.slowed + row.refused != 0) rows.push_back(row);
  }
  const auto total = [](const Row& row) { return row.stored + row.slowed + row.refused; };
  std::sort(rows.begin(), rows.end(),
            [&](const Row& a, const Row& b) { return total(a) > total(b); });
  // Cut only after sorting, so the busiest are the ones kept.
  if (rows.size() > most) rows.resize(most);
  return rows;
}

}  // namespace natter::server
