// The chunked history reader against the literal reading, for all kinds of
// replies and chunk boundaries.
#include "client/history_window.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>

#include "support/chunked_reply.h"
#include "support/reference_history.h"

namespace natter {
namespace {

// The first round fills each buffer offered, the second gives 1 to 3 bytes at a time and the last
// two 1 to limit, so line ends, characters and leading NULs are split in many places. The limit is
// a divisor and must not be zero.
void expect_same_as_reference(std::uint64_t size, std::string_view stream, std::mt19937& random) {
  const auto expected = testing::reference_history(size, stream);
  for (int round = 0; round < 4; ++round) {
    const auto actual = testing::assemble_reply(size, stream, [&](std::size_t limit) {
      return round == 0 ? limit : 1 + random() % (round == 1 ? 3 : limit);
    });
    ASSERT_EQ(actual.has_value(), expected.has_value());
    if (!actual) return;
    const auto lines = actual->lines();
    ASSERT_EQ(std::vector<std::string>(lines.begin(), lines.end()), *expected);
  }
}

// The text ends in a line feed by default, which leaves an empty entry after it: 100 numbered
// lines split into 101.
std::string numbered_lines(int count, const char* ending = "\n") {
  std::string text;
  for (int i = 0; i < count; ++i) text += "line " + std::to_string(i) + ending;
  return text;
}

struct Reply {
  const char* name;
  std::string text;
  // Not counted in the size the reader is given: each NUL at the start of the text calls for one
  // of these bytes.
  std::string catch_up;  // bytes after the history text
};

void PrintTo(const Reply& c, std::ostream* os) { *os << c.name; }

class HistoryWindowTable : public ::testing::TestWithParam<Reply> {};

TEST_P(HistoryWindowTable, MatchesTheLiteralReading) {
  std::mt19937 random(12345);
  const auto& reply = GetParam();
  expect_same_as_reference(reply.text.size(), reply.text + reply.catch_up, random);
}

using namespace std::string_literals;

// Counts of 99, 100 and 101 lines straddle the window of 100. In split_character the text stops
// after two bytes of a three-byte character, and its one NUL brings the third. In
// nul_lines_past_window the line with the NUL has left the last 100, yet its catch-up byte still
// belongs to the reply.
INSTANTIATE_TEST_SUITE_P(
    Table, HistoryWindowTable,
    ::testing::Values(Reply{"empty", "", ""}, Reply{"one_line", "hello", ""},
                      Reply{"trailing_line_feed", "a\nb\n", ""},
                      Reply{"crlf_kept", "a\r\nb\r\n", ""},
                      Reply{"lines_99", numbered_lines(98) + "last", ""},
                      Reply{"lines_100", numbered_lines(99) + "last", ""},
                      Reply{"lines_101", numbered_lines(100) + "last", ""},
                      Reply{"trailing_empty_counts", numbered_lines(100), ""},
                      Reply{"many_thousands", numbered_lines(50000), ""},
                      Reply{"long_last_line", numbered_lines(150) + std::string(300000, 'z'), ""},
                      Reply{"leading_nuls", "\0\0abc"s, "de"},
                      Reply{"all_nuls", "\0\0\0"s, "\0\0\0"s},
                      Reply{"split_character", "\0x\xE2\x82"s, "\xAC"},
                      Reply{"catch_up_lines", "\0\0tail"s, "\nz"},
                      Reply{"nul_lines_past_window", "\0"s + numbered_lines(200), "\n"},
                      Reply{"invalid_bytes",
                            "a\xFF"
                            "b\n\xC0\xAF\n\xED\xA0\x80",
                            ""}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(HistoryWindow, TwoNulsBeforeTheTextAreCaughtUp) {
  // With size 5 and the bytes NUL NUL a b c d e after the go-ahead, one entry
  // of two NULs and the five letters.
  std::mt19937 random(1);
  // The s suffix keeps the NULs; read as a plain C string this would be empty. The size of 5
  // leaves out two of the seven bytes.
  const std::string stream = "\0\0abcde"s;
  const auto lines = testing::assemble_reply(5, stream, [](std::size_t n) { return n; });
  ASSERT_TRUE(lines.has_value());
  EXPECT_EQ(lines->lines(), std::vector<std::string_view>{"\0\0abcde"s});
  expect_same_as_reference(5, stream, random);
}

TEST(HistoryWindow, RandomRepliesMatchTheLiteralReading) {
  std::mt19937 random(2024);
  // Line feeds, NULs and pieces of UTF-8, so that whole, cut and invalid characters can turn up.
  const char alphabet[] = {'\n', '\0', 'a', '\r', '\x80', '\xC3', '\xA9', '\xE2', '\xF0', '\xFF'};
  for (int i = 0; i < 300; ++i) {
    std::string stream(random() % 400, '\0');
    for (char& c : stream) c = alphabet[random() % sizeof alphabet];
    // The size can be one more than the stream holds, to try replies that end too early: 10 bytes
    // get a size from 0 to 11.
    const std::uint64_t size = stream.empty() ? 0 : random() % (stream.size() + 2);
    expect_same_as_reference(size, stream, random);
  }
}

TEST(HistoryWindow, MemoryFollowsTheWindowNotTheHistory) {
  // About 11 MB of short lines go through; the buffer stays near one chunk.
  HistoryWindow window;
  const std::string chunk = numbered_lines(6000);
  // The chunk is 58,890 bytes. The memcpy below checks no bounds, so next_chunk has to return room
  // for all of it.
  ASSERT_LT(chunk.size(), 65536u);
  for (int i = 0; i < 170; ++i) {
    auto space = window.next_chunk(chunk.size());
    std::memcpy(space.data(), chunk.data(), chunk.size());
    window.commit(chunk.size());
  }
  window.end_text();
  EXPECT_LE(window.capacity(), 2 * 65536u);
  EXPECT_EQ(window.take_lines().size(), 100u);
}

}  // namespace
}  // namespace natter
