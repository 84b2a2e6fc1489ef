// Feeds a history reply from memory through the receive loop that
// read_messages uses, with the size of each receive chosen by the caller, so
// that tests and fuzzers can try every boundary without a socket.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>

#include "client/history_lines.h"

namespace natter::testing {

// `size` is what the size field said and `stream` the bytes after the go-ahead;
// `chunk(limit)` picks how many bytes the next receive gives (1 to limit).
// Nothing when the stream ends before the text or the catch-up bytes do.
std::optional<HistoryLines> assemble_reply(std::uint64_t size, std::string_view stream,
                                           const std::function<std::size_t(std::size_t)>& chunk);

}  // namespace natter::testing
