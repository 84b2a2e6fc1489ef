// Matching the lines a removal takes.
#include "server/moderation/line_match.h"

namespace natter::server {

std::vector<bool> LineMatch::removed(std::span<const std::string_view> lines) const {
  std::vector<bool> gone(lines.size(), false);
  if (!newest.empty()) {
    std::size_t left = newest.size();
    for (std::size_t i = lines.size(); i > 0 && left > 0; --i) {
      // With `newest` a, b and `lines` a, b, c, the walk skips c, then marks b and a. A wanted
      // line that is not found stops the match there: the ones older than it are not looked for
      // and stay.
      if (lines[i - 1] == newest[left - 1]) {
        gone[i - 1] = true;
        --left;
      }
    }
    return gone;
  }
  for (std::size_t i = 0; i < lines.size(); ++i)
    gone[i] = exact ? lines[i] == text : lines[i].find(text) != std::string_view::npos;
  return gone;
}

std::string LineMatch::describe() const {
  if (!newest.empty()) return "the newest " + std::to_string(newest.size()) + " lines";
  return (exact ? "lines equal to \"" : "lines holding \"") + text + "\"";
}

}  // namespace natter::server
