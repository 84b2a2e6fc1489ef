// Redraw texts, plain and for a terminal.
#include "view/console.h"

#include <gtest/gtest.h>

namespace natter {
namespace {

using namespace std::string_literals;

TEST(RedrawText, JoinsTheLinesAndEndsWithTheInputPrompt) {
  EXPECT_EQ(redraw_text({"A", "B"}, Display::kPlain), "A\nB\n> ");
  // One empty line joins to the same empty text as no lines at all, so both redraws are just the
  // prompt.
  EXPECT_EQ(redraw_text({""}, Display::kPlain), "\n> ");
  EXPECT_EQ(redraw_text({}, Display::kPlain), "\n> ");
  HistoryLines hundred;
  std::string expected;
  for (int i = 0; i < 100; ++i) {
    hundred.push_back("line " + std::to_string(i));
    // The prompt brings its own line feed, so the last line gets no separator besides it.
    expected += "line " + std::to_string(i) + (i == 99 ? "\n> " : "\n");
  }
  EXPECT_EQ(redraw_text(hundred, Display::kPlain), expected);
}

TEST(RedrawText, PlainOutputIsByteForByte) {
  // The `s` suffix keeps the bytes after the embedded NUL; a plain literal would end at `[2J`.
  const std::string raw = "\x1B[2J\0\x7F\xC2\x9B\r\x07"s;
  EXPECT_EQ(redraw_text({raw, "x\r"}, Display::kPlain), raw + "\nx\r\n> ");
}

TEST(RedrawText, TerminalOutputShowsControlsInsteadOfRunningThem) {
  // Caret notation adds 0x40 to the byte: 0x1B gives 0x5B, `[`, and 0x07 gives `G`. For E2 80 AE
  // the low six bits of the last two bytes are 0 and 0x2E, hence U+202E. The last row holds the
  // neighbours just outside both bidirectional ranges, which must pass unchanged.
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
      // Bidirectional controls, which can make a line read backwards.
      {"abc\xE2\x80\xAE"
       "fed",
       "abc<U+202E>fed"},
      {"\xE2\x80\xAA\xE2\x80\xAB\xE2\x80\xAC\xE2\x80\xAD", "<U+202A><U+202B><U+202C><U+202D>"},
      {"\xE2\x81\xA6x\xE2\x81\xA7\xE2\x81\xA8\xE2\x81\xA9", "<U+2066>x<U+2067><U+2068><U+2069>"},
      {"\xE2\x80\xA9\xE2\x80\xAF\xE2\x81\xA5\xE2\x81\xAA",
       "\xE2\x80\xA9\xE2\x80\xAF\xE2\x81\xA5\xE2\x81\xAA"},
  };
  for (const auto& [line, shown] : cases) {
    EXPECT_EQ(redraw_text({line}, Display::kTerminal), shown + "\n> ") << line;
  }
  // The first carriage return is followed by the joining line feed and the second ends the text;
  // both count as line ends and stay, unlike the one inside `over\rwrite`.
  EXPECT_EQ(redraw_text({"a\r", "b\r"}, Display::kTerminal), "a\r\nb\r\n> ");

  // A window far larger than one piece of output, escapes at its edges.
  const std::string long_run(200'000, 'x');
  // Each run exceeds the 64 KiB piece size and is emitted directly, so the escape gathered before
  // it must be flushed first or the output would change order.
  const std::string line = "\x1B" + long_run + "\x07" + long_run + "\xE2\x80\xAE";
  EXPECT_EQ(redraw_text({line}, Display::kTerminal),
            "^[" + long_run + "^G" + long_run + "<U+202E>\n> ");
}

}  // namespace
}  // namespace natter
