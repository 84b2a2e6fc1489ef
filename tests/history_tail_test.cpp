// The served tail of the history: its bounds, the catch-up count, replies
// that stay intact while posts arrive, and which old blocks are condemned.
#include "server/history/history_tail.h"

#include <gtest/gtest.h>

#include <string>

namespace natter::server {
namespace {

using namespace std::string_literals;

std::string numbered(int from, int to) {
  std::string text;
  for (int i = from; i <= to; ++i) text += (i == from ? "" : "\n") + std::to_string(i);
  return text;
}

TEST(HistoryTail, KeepsTheNewestLinesAndBytes) {
  HistoryTail tail(100, 1'000'000);
  EXPECT_EQ(tail.snapshot().text, "");
  for (int i = 1; i <= 250; ++i) tail.append(std::to_string(i));
  EXPECT_EQ(tail.snapshot().text, numbered(151, 250));
  EXPECT_EQ(tail.lines(), 100U);

  HistoryTail small(100, 10);
  for (const char* line : {"12345", "1234", "1", "123456789"}) small.append(line);
  EXPECT_EQ(small.snapshot().text, "123456789");
  small.append("");
  EXPECT_EQ(small.snapshot().text, "123456789\n");
}

TEST(HistoryTail, ASnapshotNeverChangesUnderItsReader) {
  HistoryTail tail(100, 1 << 20);
  tail.append("first");
  const auto before = tail.snapshot();
  const std::string copy(before.text);
  // Enough long lines to move the tail to new blocks many times over.
  const std::string long_line(40'000, 'x');
  for (int i = 0; i < 200; ++i) tail.append(long_line);
  EXPECT_EQ(before.text, copy);
  EXPECT_EQ(tail.snapshot().text.size(), 26 * (long_line.size() + 1) - 1);
}

TEST(HistoryTail, CountsTheLeadingNulsOfWhatIsKept) {
  HistoryTail tail(100, 1 << 20);
  tail.append("\0\0"s);
  EXPECT_EQ(tail.snapshot().leading_nuls, 2U);
  tail.append("\0x"s);  // "\0\0\n\0x": the line feed ends the run
  EXPECT_EQ(tail.snapshot().leading_nuls, 2U);
  HistoryTail two(2, 1 << 20);
  two.append("a");
  two.append("\0\0\0b"s);
  EXPECT_EQ(two.snapshot().leading_nuls, 0U);
  two.append("c");  // "a" goes: the text now starts with three NULs
  EXPECT_EQ(two.snapshot().text, "\0\0\0b\nc"s);
  EXPECT_EQ(two.snapshot().leading_nuls, 3U);
}

// Posts until the kept lines move to a new block, once.
void fill_a_block(HistoryTail& tail, const std::string& line) {
  const auto before = tail.snapshot().block;
  for (int i = 0; i < 1000 && tail.snapshot().block == before; ++i) tail.append(line);
}

TEST(HistoryTail, OnlyRepliesSlowerThanABlockOfPostsAreCondemned) {
  // The kept lines' block alone is larger than the bound of old blocks, as
  // with a history near --max-history.
  const std::string line(16'000, 'x');
  HistoryTail tail(1000, 256'000, 100'000);
  fill_a_block(tail, line);
  const auto slow = tail.snapshot();
  fill_a_block(tail, line);
  // The block just left is the tail's own growth: its reader goes on.
  EXPECT_FALSE(slow.condemned());
  EXPECT_FALSE(tail.take_condemned());
  const auto quick = tail.snapshot();
  fill_a_block(tail, line);
  // One more move: the slow reply holds an older block, past the bound.
  EXPECT_TRUE(slow.condemned());
  EXPECT_FALSE(quick.condemned());
  EXPECT_TRUE(tail.take_condemned());
  EXPECT_FALSE(tail.take_condemned());
}

}  // namespace
}  // namespace natter::server
