// Parsing of the size field. Ten digits at most, so the value cannot overflow.
#include "client/size_field.h"

#include <string_view>

#include "common/utf8.h"

namespace natter {

std::optional<std::uint64_t> parse_size_field(
    std::span<const char, kSizeFieldLength> field) noexcept {
  std::string_view text(field.data(), field.size());
  if (!utf8::is_valid(text)) return std::nullopt;
  const auto first = text.find_first_not_of('\0');
  if (first == std::string_view::npos) return std::nullopt;
  text = text.substr(first, text.find_last_not_of('\0') - first + 1);
  if (text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
  }
  return value;
}

}  // namespace natter
