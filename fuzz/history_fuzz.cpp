// The chunked history reader against the literal reading of a reply, with the
// chunk boundaries chosen by the input too.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "support/chunked_reply.h"
#include "support/reference_history.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 3) return 0;
  // Byte 0: the claimed size relative to the stream; byte 1: the chunk pattern.
  const std::string_view stream(reinterpret_cast<const char*>(data) + 2, size - 2);
  const std::uint64_t claimed = data[0] % (stream.size() + 2);
  std::uint32_t pattern = data[1] | 1u;

  const auto actual = natter::testing::assemble_reply(claimed, stream, [&](std::size_t limit) {
    pattern = pattern * 1103515245u + 12345u;
    return 1 + (pattern >> 16) % std::min<std::size_t>(limit, 7);
  });
  const auto expected = natter::testing::reference_history(claimed, stream);
  if (actual.has_value() != expected.has_value()) std::abort();
  if (!actual) return 0;
  const auto lines = actual->lines();
  if (lines.size() != expected->size()) std::abort();
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (lines[i] != (*expected)[i]) std::abort();
  }
  return 0;
}
