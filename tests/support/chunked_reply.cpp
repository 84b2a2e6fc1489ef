// The chunked feeding of a history reply.
#include "support/chunked_reply.h"

#include <algorithm>
#include <cstring>

#include "client/history_window.h"

namespace natter::testing {

// Runs receive_history over an in-memory stream: each receive copies the next piece, and a stream
// used up while more is wanted becomes an error, which the caller gets as nullopt.
std::optional<HistoryLines> assemble_reply(std::uint64_t size, std::string_view stream,
                                           const std::function<std::size_t(std::size_t)>& chunk) {
  std::size_t offset = 0;
  auto lines = receive_history(size, [&](std::span<char> space) -> Result<std::size_t> {
    if (offset == stream.size()) return fail(Error::fixed("failed to fill whole buffer"));
    // The pick is capped by the space and by what is left, so the copy stays in bounds.
    const std::size_t n = std::min({chunk(space.size()), space.size(), stream.size() - offset});
    std::memcpy(space.data(), stream.data() + offset, n);
    offset += n;
    return n;
  });
  if (!lines) return std::nullopt;
  return std::move(*lines);
}

}  // namespace natter::testing
