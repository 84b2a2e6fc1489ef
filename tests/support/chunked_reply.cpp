// The chunked feeding of a history reply.
#include "support/chunked_reply.h"

#include <algorithm>
#include <cstring>

#include "client/history_window.h"

namespace natter::testing {

std::optional<HistoryLines> assemble_reply(std::uint64_t size, std::string_view stream,
                                           const std::function<std::size_t(std::size_t)>& chunk) {
  HistoryWindow window;
  std::size_t offset = 0;
  const auto take = [&](std::uint64_t count) {
    while (count != 0) {
      if (offset == stream.size()) return false;
      const auto limit = static_cast<std::size_t>(std::min<std::uint64_t>(count, 65536));
      const std::size_t n = std::min({chunk(limit), limit, stream.size() - offset});
      auto space = window.next_chunk(limit);
      std::memcpy(space.data(), stream.data() + offset, n);
      window.commit(n);
      offset += n;
      count -= n;
    }
    return true;
  };
  if (!take(size)) return std::nullopt;
  window.end_text();
  if (!take(window.leading_nuls())) return std::nullopt;
  return window.lines();
}

}  // namespace natter::testing
