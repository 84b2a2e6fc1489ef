// Stream ids, the entries shown, the replaced-stream rule, the replica chosen.
#include "server/store/redis/redis_stream.h"

#include <algorithm>

#include "common/number.h"

namespace natter::server {

std::optional<EntryId> EntryId::parse(std::string_view text) {
  const auto dash = text.find('-');
  // With no dash, `dash` is npos and substr takes the whole text, so "17" becomes 17-0.
  const auto ms = parse_number(text.substr(0, dash));
  if (!ms) return std::nullopt;
  if (dash == std::string_view::npos) return EntryId{*ms, 0};
  const auto seq = parse_number(text.substr(dash + 1));
  if (!seq) return std::nullopt;
  return EntryId{*ms, *seq};
}

std::string EntryId::text() const { return std::to_string(ms) + "-" + std::to_string(seq); }

std::optional<std::string> shown_line(
    const std::vector<std::pair<std::string_view, std::string_view>>& fields,
    std::uint64_t max_post) {
  for (const auto& [name, value] : fields) {
    if (name != kLineField) continue;
    // The first "line" field decides: when it is too long, a later one is not tried.
    if (value.size() > max_post) return std::nullopt;
    std::string line(value);
    std::replace(line.begin(), line.end(), '\n', ' ');
    return line;
  }
  return std::nullopt;
}

bool stream_replaced(const StreamMark& before, const StreamMark& now) {
  if (!before.exists) return false;
  if (!now.exists) return true;
  // This comes before the comparisons below because a lagging mark could look like a first id or
  // count gone back.
  if (now.last_generated < before.last_generated) return false;
  if (before.length != 0 && now.length != 0 && now.first < before.first) return true;
  if (!before.added || !now.added) return false;
  if (*now.added < *before.added) return true;
  // The check above keeps this from wrapping. With 10 added before and 12 now, two entries can be
  // new; if five are there, all newer than the old last id, it is another stream.
  const std::uint64_t added_since = *now.added - *before.added;
  // Every entry is newer than the last id before: all of them came since.
  if (now.length != 0 && before.last_generated < now.first) return now.length > added_since;
  return false;
}

StreamMark after_reading(StreamMark mark, EntryId first, EntryId last, std::uint64_t count) {
  if (count == 0) return mark;
  // Tested before `length` grows: only an empty mark takes `first`.
  if (!mark.exists || mark.length == 0) mark.first = first;
  mark.exists = true;
  mark.length += count;
  if (mark.added) *mark.added += count;
  mark.last_generated = std::max(mark.last_generated, last);
  return mark;
}

std::optional<ReplicaOffset> replica_to_follow(std::vector<ReplicaOffset> replicas,
                                               std::uint64_t n) {
  // Refusing zero also keeps `n - 1` below from wrapping.
  if (n == 0 || replicas.size() < n) return std::nullopt;
  std::stable_sort(
      replicas.begin(), replicas.end(),
      [](const ReplicaOffset& a, const ReplicaOffset& b) { return a.offset > b.offset; });
  // Offsets 90, 100, 80 sort to 100, 90, 80; n = 2 picks 90, which two replicas have reached.
  return replicas[n - 1];
}

}  // namespace natter::server
