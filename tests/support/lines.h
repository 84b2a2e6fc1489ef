// A text's lines, split at line feeds; a last line feed ends the last line
// and starts no other.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace natter::testing {

inline std::vector<std::string> lines_of(std::string_view text) {
  std::vector<std::string> lines;
  while (!text.empty()) {
    const auto end = text.find('\n');
    lines.emplace_back(text.substr(0, end));
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return lines;
}

}  // namespace natter::testing
