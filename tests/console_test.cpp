// Redraw texts, plain and for a terminal.
#include "view/console.h"

#include <gtest/gtest.h>

namespace natter {
namespace {

using namespace std::string_literals;

TEST(RedrawText, JoinsTheLinesAndEndsWithTheInputPrompt) {
  EXPECT_EQ(redraw_text({"A", "B"}, Display::kPlain), "A\nB\n> ");
  EXPECT_EQ(redraw_text({""}, Display::kPlain), "\n> ");
  EXPECT_EQ(redraw_text({}, Display::kPlain), "\n> ");
  HistoryLines hundred;
  std::string expected;
  for (int i = 0; i < 100; ++i) {
    hundred.push_back("line " + std::to_string(i));
    expected += "line " + std::to_string(i) + (i == 99 ? "\n> " : "\n");
  }
  EXPECT_EQ(redraw_text(hundred, Display::kPlain), expected);
}

TEST(RedrawText, PlainOutputIsByteForByte) {
  const std::string raw = "\x1B[2J\0\x7F\xC2\x9B\r\x07"s;
  EXPECT_EQ(redraw_text({raw, "x\r"}, Display::kPlain), raw + "\nx\r\n> ");
}

TEST(RedrawText, TerminalOutputShowsControlsInsteadOfRunningThem) {
  const std::pair<std::string, std::string> cases[] = {
      {"\x1B]0;owned\x07", "^[]0;owned^G"},
      {"\x1B[2J\x1B[H", "^[[2J^[[H"},
      {"a\0b"s, "a^@b"},
      {"del\x7F", "del^?"},
      {"csi\xC2\x9B"
       "31m",
       "csi<U+009B>31m"},
      {"\xC2\x80\xC2\x9F\xC2\xA0", "<U+0080><U+009F>\xC2\xA0"},  // U+00A0 is printable
      {"over\rwrite", "over^Mwrite"},
      {"tab\tkept", "tab\tkept"},
      {"caf\xC3\xA9 \xE2\x82\xAC", "caf\xC3\xA9 \xE2\x82\xAC"},
      {"crlf line\r", "crlf line\r"},
  };
  for (const auto& [line, shown] : cases) {
    EXPECT_EQ(redraw_text({line}, Display::kTerminal), shown + "\n> ") << line;
  }
  EXPECT_EQ(redraw_text({"a\r", "b\r"}, Display::kTerminal), "a\r\nb\r\n> ");
}

}  // namespace
}  // namespace natter
