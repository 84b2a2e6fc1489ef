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

// Lines handed over whole (a reload's) keep exactly what appending them one
// by one keeps, whichever bound cuts them, and after lines already kept.
TEST(HistoryTail, LinesHandedOverWholeKeepWhatAppendingKeeps) {
  struct Case {
    std::uint64_t keep_lines;
    std::uint64_t max_bytes;
    std::string already;  // appended first, line by line
    std::string text;
  };
  const std::string many = numbered(1, 250) + "\n";
  const Case cases[] = {
      {100, 1'000'000, "", many},                              // the line count cuts
      {100, 40, "", many},                                     // the bytes cut
      {100, 1'000'000, "", ""},                                // nothing handed over
      {100, 1'000'000, "", "\n\n\0\0x\n"s},                    // empty lines and NULs
      {100, 9, "", "12345\n1234\n1\n123456789\n"},             // the newest line alone fits
      {100, 1'000'000, numbered(1, 10), many},                 // after lines already kept
      {100, 1'000'000, "", std::string(200'000, 'y') + "\n"},  // past the first block
  };
  for (const Case& c : cases) {
    HistoryTail whole(c.keep_lines, c.max_bytes);
    HistoryTail by_line(c.keep_lines, c.max_bytes);
    std::string_view already(c.already);
    for (HistoryTail* tail : {&whole, &by_line}) {
      for (std::string_view rest = already; !rest.empty();) {
        const auto end = rest.find('\n');
        tail->append(rest.substr(0, end));
        rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
      }
    }
    whole.append_lines(c.text);
    for (std::string_view rest(c.text); !rest.empty();) {
      const auto end = rest.find('\n');
      by_line.append(rest.substr(0, end));
      rest.remove_prefix(end + 1);
    }
    const std::string label = std::to_string(c.keep_lines) + "/" + std::to_string(c.max_bytes) +
                              " " + c.text.substr(0, 20);
    EXPECT_EQ(whole.snapshot().text, by_line.snapshot().text) << label;
    EXPECT_EQ(whole.snapshot().leading_nuls, by_line.snapshot().leading_nuls) << label;
    EXPECT_EQ(whole.lines(), by_line.lines()) << label;
    whole.append("next");
    by_line.append("next");
    EXPECT_EQ(whole.snapshot().text, by_line.snapshot().text) << label;
  }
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
