// Trimming of the endpoint line.
#include "main/trim.h"

#include <gtest/gtest.h>

namespace natter {
namespace {

TEST(TrimWhiteSpace, RemovesUnicodeWhiteSpaceAtBothEndsOnly) {
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},
      {" \t ", ""},
      {"\r", ""},
      {" host:1 ", "host:1"},
      {"\t\xC2\xA0host name:1\xC2\xA0 ", "host name:1"},  // no-break spaces
      {"\xE3\x80\x80x\xE2\x80\xA8", "x"},                 // U+3000, U+2028
      {"\xC2\x85\xE1\x9A\x80x\xE2\x80\x8A\xE2\x80\xAF\xE2\x81\x9F", "x"},
      {"\xE2\x80\x8Bx", "\xE2\x80\x8Bx"},  // U+200B is not White_Space
      {"\x0B\x0C"
       "a b\x1C",
       "a b\x1C"},  // U+001C is not White_Space either
      {"\xC3\xA9", "\xC3\xA9"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(trim_white_space(in), out) << '"' << in << '"';
}

}  // namespace
}  // namespace natter
