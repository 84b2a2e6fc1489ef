// The chunked history reader against the literal reading of a reply, with the
// chunk boundaries chosen by the input too.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "client/history_window.h"
#include "support/reference_history.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 3) return 0;
  // Byte 0: the claimed size relative to the stream; byte 1: the chunk pattern.
  const std::string_view stream(reinterpret_cast<const char*>(data) + 2, size - 2);
  const std::uint64_t claimed = data[0] % (stream.size() + 2);
  std::uint32_t pattern = data[1] | 1u;

  natter::HistoryWindow window;
  std::size_t offset = 0;
  const auto take = [&](std::uint64_t count) {
    while (count != 0) {
      if (offset == stream.size()) return false;
      pattern = pattern * 1103515245u + 12345u;
      const auto limit = static_cast<std::size_t>(std::min<std::uint64_t>(count, 65536));
      const auto n =
          std::min<std::size_t>({1 + (pattern >> 16) % 7, limit, stream.size() - offset});
      auto space = window.next_chunk(limit);
      std::memcpy(space.data(), stream.data() + offset, n);
      window.commit(n);
      offset += n;
      count -= n;
    }
    return true;
  };
  const bool complete = take(claimed) && (window.end_text(), take(window.leading_nuls()));
  const auto expected = natter::testing::reference_history(claimed, stream);
  if (complete != expected.has_value()) std::abort();
  if (!complete) return 0;
  const natter::HistoryLines history = window.lines();
  const auto lines = history.lines();
  if (lines.size() != expected->size()) std::abort();
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (lines[i] != (*expected)[i]) std::abort();
  }
  return 0;
}
