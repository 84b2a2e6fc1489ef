// History lines: building, comparing and splitting the joined text.
#include "client/history_lines.h"

namespace natter {

// Appending writes into one joined text and counts lines beside it; splitting walks that text back
// into views, which hold only while the object's bytes stay unchanged.
HistoryLines::HistoryLines(std::initializer_list<std::string_view> lines) {
  for (std::string_view line : lines) push_back(line);
}

std::vector<std::string_view> HistoryLines::lines() const {
  std::vector<std::string_view> result;
  if (count_ == 0) return result;
  result.reserve(count_);
  std::string_view rest = text_.view();
  for (std::size_t lf; (lf = rest.find('\n')) != std::string_view::npos;) {
    result.push_back(rest.substr(0, lf));
    rest.remove_prefix(lf + 1);
  }
  result.push_back(rest);
  return result;
}

void HistoryLines::begin_line() {
  // The count decides, not the text: after one empty line the text is still empty, yet the next
  // line needs a separator.
  if (count_ != 0) text_.push_back('\n');
  ++count_;
}

void HistoryLines::push_back(std::string_view line) {
  begin_line();
  text_.append(line);
}

}  // namespace natter
