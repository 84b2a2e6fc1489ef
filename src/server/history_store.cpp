// The in-memory history.
#include "server/history_store.h"

#include <algorithm>

namespace natter::server {

// Keeps posts in one growing text under a byte limit, where append() asks fits() first and so
// changes nothing on refusal.
bool HistoryStore::fits(std::uint64_t length) const noexcept {
  const std::uint64_t separator = messages_ == 0 ? 0 : 1;
  const std::uint64_t used = text_.size() + separator;
  // Testing used first keeps the subtraction from wrapping. With a limit of 10 and 7 bytes kept,
  // used is 8, so 2 more fit and 3 do not.
  return used <= max_bytes_ && length <= max_bytes_ - used;
}

bool HistoryStore::append(std::string_view message) {
  if (!fits(message.size())) return false;
  if (messages_ != 0) text_ += '\n';
  const std::size_t start = text_.size();
  text_ += message;
  // Starts at the new message, so earlier separators stay.
  std::replace(text_.begin() + static_cast<std::ptrdiff_t>(start), text_.end(), '\n', ' ');
  ++messages_;
  return true;
}

std::uint64_t HistoryStore::leading_nuls(std::uint64_t length) const noexcept {
  const std::string_view prefix = text().substr(0, length);
  const auto first = prefix.find_first_not_of('\0');
  // A prefix of nothing but NULs counts whole.
  return first == std::string_view::npos ? prefix.size() : first;
}

}  // namespace natter::server
