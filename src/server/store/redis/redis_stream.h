// What natter-server makes of a Redis stream, as pure logic: entry ids, which
// entries it shows and how, whether a stream is still the one it followed, and
// which replica to follow.
//
// Thread rules: none; plain values.
#pragma once

#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace natter::server {

// "1700000000000-3", ordered as the stream orders it.
struct EntryId {
  std::uint64_t ms = 0;
  std::uint64_t seq = 0;
  static std::optional<EntryId> parse(std::string_view text);
  std::string text() const;
  auto operator<=>(const EntryId&) const = default;
};

// The field each entry that natter-server writes has.
inline constexpr std::string_view kLineField = "line";

// An entry's line as it is shown: the "line" field, its line feeds turned into
// blanks; none for an entry without the field or with a value over
// `max_post` bytes.
std::optional<std::string> shown_line(
    const std::vector<std::pair<std::string_view, std::string_view>>& fields,
    std::uint64_t max_post);

// What XINFO STREAM says of a stream at one moment.
struct StreamMark {
  bool exists = false;
  std::uint64_t length = 0;
  std::optional<std::uint64_t> added;  // entries ever added; Redis 7 and later
  EntryId first;                       // the first entry's id, when there is one
  EntryId last_generated;
  EntryId max_deleted;  // the newest entry ever deleted by XDEL; Redis 7 and later
};

// Whether the stream at `now` is another stream than it was at `before`:
// deleted, flushed or replaced. Within one stream entries are only added
// behind the last id and taken from the front, so the count of entries ever
// added never falls, the first id never goes back, and the entries newer than
// `before` number at most those added since. A mark that is behind `before`
// (a replica that is catching up) says nothing.
bool stream_replaced(const StreamMark& before, const StreamMark& now);

// The mark once `count` more entries, `first` to `last`, were read from the
// stream after it: what the stream must at least be if it is the same one.
StreamMark after_reading(StreamMark mark, EntryId first, EntryId last, std::uint64_t count);

// A replica as its master's ROLE lists it.
struct ReplicaOffset {
  std::string host;
  std::uint16_t port = 0;
  std::uint64_t offset = 0;
};

// The replica whose data `n` replicas hold: the nth most up to date. Every
// replica holds a prefix of the master's writes, so whatever the nth holds,
// the n - 1 ahead of it hold as well. None when fewer than `n` are listed.
std::optional<ReplicaOffset> replica_to_follow(std::vector<ReplicaOffset> replicas,
                                               std::uint64_t n);

}  // namespace natter::server
