// The one parser of decimal numbers that natter-server's options,
// environment variables, /proc fields and protocol fields go through: digits
// only, the whole text, at most `max`. A caller with a rule of its own (no
// leading zero in a PROXY header's port or a prefix length) checks it before.
// natter's size field keeps its own reader (`parse_size_field`), since its
// padding and sign are the field's. Pure, no locale, no allocation.
#pragma once

#include <cstdint>
#include <limits>
#include <optional>
#include <string_view>

namespace natter {

// One or more digits and nothing else, whose value is at most `max`; leading
// zeros allowed. No sign, no space, no overflow.
constexpr std::optional<std::uint64_t> parse_number(
    std::string_view text, std::uint64_t max = std::numeric_limits<std::uint64_t>::max()) noexcept {
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    if (value > (max - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

}  // namespace natter
