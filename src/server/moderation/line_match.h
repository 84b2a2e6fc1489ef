// Which lines a removal takes: those that hold a fixed string, those equal to
// a line, or the newest lines the operator saw (remove --last N), found again
// from the end of a history that may have grown since. Pure logic.
//
// Thread rules: values.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace natter::server {

struct LineMatch {
  std::string text;  // a fixed string, or a whole line with `exact`
  bool exact = false;
  // Instead: these lines, oldest first, matched from the end backwards;
  // lines between them that are not theirs (posted since) stay.
  std::vector<std::string> newest;

  // Which of `lines` (oldest first) go.
  std::vector<bool> removed(std::span<const std::string_view> lines) const;
  // For the log: what the removal looked for.
  std::string describe() const;
};

}  // namespace natter::server
