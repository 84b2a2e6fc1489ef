// The lines of tests whose posters number their own: a letter, the poster's
// number, a space and the line's number ("p3 17"), so that what was stored
// can be checked poster by poster for order, doubles and gaps.
#pragma once

#include <charconv>
#include <string_view>

namespace natter::testing {

// The poster and the line's number; false when `line` has no such shape.
inline bool parse_poster_line(std::string_view line, int& poster, int& number) {
  const auto space = line.find(' ');
  if (line.empty() || space == std::string_view::npos) return false;
  std::from_chars(line.data() + 1, line.data() + space, poster);
  std::from_chars(line.data() + space + 1, line.data() + line.size(), number);
  return true;
}

}  // namespace natter::testing
