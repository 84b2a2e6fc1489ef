// The size field of a history reply: what one receive of at most 10 bytes gave,
// with NUL padding, as ASCII decimal digits.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

namespace natter {

inline constexpr std::size_t kSizeFieldLength = 10;

// All 10 bytes are read, unfilled ones being 0x00: they must be valid UTF-8;
// NULs at both ends are dropped; the rest is an optional plus sign and digits.
std::optional<std::uint64_t> parse_size_field(
    std::span<const char, kSizeFieldLength> field) noexcept;

}  // namespace natter
