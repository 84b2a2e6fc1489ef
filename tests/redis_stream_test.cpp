// The pure rules of the Redis store: which entries show and how, when a
// stream counts as replaced, which replica the follower reads.
#include "server/store/redis/redis_stream.h"

#include <gtest/gtest.h>

namespace natter::server {
namespace {

TEST(RedisEntries, OnlyTheLineFieldShowsWithinThePostLimit) {
  using Fields = std::vector<std::pair<std::string_view, std::string_view>>;
  EXPECT_EQ(shown_line(Fields{{"line", "hello"}}, 100), "hello");
  // Other fields are passed over and each newline becomes one space, so the four bytes of "a\nb\n"
  // come back as four, "a b ", with the trailing space kept.
  EXPECT_EQ(shown_line(Fields{{"user", "x"}, {"line", "a\nb\n"}}, 100), "a b ");
  // An empty line is still shown, unlike an entry with no line field, which gives nullopt.
  EXPECT_EQ(shown_line(Fields{{"line", ""}}, 100), "");
  EXPECT_EQ(shown_line(Fields{{"text", "hello"}}, 100), std::nullopt);
  EXPECT_EQ(shown_line(Fields{}, 100), std::nullopt);
  // The limit is inclusive and nothing is cut to fit: five bytes against 4 drop the whole entry,
  // four pass.
  EXPECT_EQ(shown_line(Fields{{"line", std::string_view("12345")}}, 4), std::nullopt);
  EXPECT_EQ(shown_line(Fields{{"line", std::string_view("1234")}}, 4), "1234");
}

TEST(RedisEntries, IdsOrderAsTheStreamDoes) {
  // Both parts compare as numbers. As text, "9" would sort after "10" and "999" after "1000".
  EXPECT_LT(*EntryId::parse("1700000000000-9"), *EntryId::parse("1700000000000-10"));
  EXPECT_LT(*EntryId::parse("999-5"), *EntryId::parse("1000-0"));
  EXPECT_EQ(EntryId::parse("12-3")->text(), "12-3");
  EXPECT_FALSE(EntryId::parse("x-1"));
  EXPECT_FALSE(EntryId::parse(""));
}

StreamMark mark(std::uint64_t length, std::uint64_t added, EntryId first, EntryId last) {
  return {true, length, added, first, last, {}};
}

TEST(RedisEntries, AStreamIsReplacedWhenItsHistoryCannotHaveLedHere) {
  const StreamMark before = mark(3, 3, {100, 0}, {102, 0});
  struct Case {
    const char* what;
    StreamMark now;
    bool replaced;
  };
  // The counts have to agree with the ids. Trimmed: the total rose from 3 to 10, so seven entries
  // came after 102-0, and the two left can be among them. Refilled: nine entries are all newer
  // than 102-0, yet the total rose by only six, so they belong to another stream.
  const Case cases[] = {
      {"unchanged", before, false},
      {"two entries more", mark(5, 5, {100, 0}, {104, 0}), false},
      {"trimmed past the last entry seen", mark(2, 10, {108, 0}, {109, 0}), false},
      {"deleted", StreamMark{}, true},
      {"deleted, then two new entries", mark(2, 2, {200, 0}, {201, 0}), true},
      {"deleted, then five new entries", mark(5, 5, {200, 0}, {204, 0}), true},
      {"flushed and refilled past the old count", mark(9, 9, {200, 0}, {208, 0}), true},
      {"its first entry went back", mark(4, 4, {50, 0}, {103, 0}), true},
      {"a replica still behind", mark(2, 2, {100, 0}, {101, 0}), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(stream_replaced(before, c.now), c.replaced);
  }
  EXPECT_FALSE(stream_replaced(StreamMark{}, mark(1, 1, {5, 0}, {5, 0}))) << "a new stream";
}

// The follower compares now and then, and reads in between: what it read
// counts, or a stream deleted and refilled between two looks passes.
TEST(RedisEntries, WhatTheFollowerReadMovesTheMarkOn) {
  const StreamMark none{false, 0, 0, {}, {}, {}};
  const StreamMark read = after_reading(none, {100, 0}, {102, 0}, 3);
  EXPECT_EQ(read.length, 3u);
  EXPECT_EQ(read.first, (EntryId{100, 0}));
  EXPECT_FALSE(stream_replaced(read, mark(3, 3, {100, 0}, {102, 0})));
  EXPECT_TRUE(stream_replaced(read, mark(2, 2, {200, 0}, {201, 0})));
  // Refilled, and the follower read the new entries on as if nothing happened.
  const StreamMark on = after_reading(read, {200, 0}, {201, 0}, 2);
  // The last id now agrees with the stream's, so it cannot give the refill away. The counts still
  // differ: five entries were read in all, while this stream has had two.
  EXPECT_TRUE(stream_replaced(on, mark(2, 2, {200, 0}, {201, 0})));
  EXPECT_EQ(after_reading(read, {}, {}, 0).length, 3u);
}

TEST(RedisReplicas, TheFollowerReadsTheReplicaThatNReplicasCover) {
  // The pick is the Nth highest offset, whatever the order of the list. For 2 it is the replica at
  // 700, since that one and the one at 900 both have everything up to there.
  const std::vector<ReplicaOffset> replicas = {
      {"10.0.0.1", 6379, 500}, {"10.0.0.2", 6379, 900}, {"10.0.0.3", 6379, 700}};
  EXPECT_EQ(replica_to_follow(replicas, 1)->host, "10.0.0.2");
  EXPECT_EQ(replica_to_follow(replicas, 2)->host, "10.0.0.3");
  EXPECT_EQ(replica_to_follow(replicas, 3)->host, "10.0.0.1");
  EXPECT_FALSE(replica_to_follow(replicas, 4));
  EXPECT_FALSE(replica_to_follow({}, 1));
}

}  // namespace
}  // namespace natter::server
