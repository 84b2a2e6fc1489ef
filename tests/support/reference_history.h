// A literal, unoptimised reading of a history reply, step by step as the
// protocol describes it: the oracle that the chunked reader is checked against.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace natter::testing {

// Lenient UTF-8 decoding written straight from the byte rules, one byte at a time.
std::string reference_lenient(std::string_view bytes);

// The history lines for a reply whose size field said `size` and whose bytes
// after the go-ahead are `stream`; nothing when the stream ends too early.
std::optional<std::vector<std::string>> reference_history(std::uint64_t size,
                                                          std::string_view stream);

}  // namespace natter::testing
