// The White_Space set of the Unicode Character Database, matched on UTF-8 bytes.
#include "main/trim.h"

#include <cstddef>
#include <cstdint>

namespace natter {
namespace {

constexpr bool is_white_space(char32_t c) noexcept {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

// Decodes the character of `length` bytes at `p`; the text is known to be valid.
char32_t decode(const unsigned char* p, std::size_t length) noexcept {
  static constexpr unsigned char kLeadMask[] = {0, 0x7F, 0x1F, 0x0F, 0x07};
  char32_t c = p[0] & kLeadMask[length];
  for (std::size_t i = 1; i < length; ++i) c = (c << 6) | (p[i] & 0x3F);
  return c;
}

std::size_t length_from_lead(unsigned char lead) noexcept {
  if (lead < 0x80) return 1;
  if (lead < 0xE0) return 2;
  if (lead < 0xF0) return 3;
  return 4;
}

}  // namespace

std::string_view trim_white_space(std::string_view text) noexcept {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  std::size_t begin = 0;
  std::size_t end = text.size();
  while (begin < end) {
    const std::size_t length = length_from_lead(p[begin]);
    if (length > end - begin || !is_white_space(decode(p + begin, length))) break;
    begin += length;
  }
  while (end > begin) {
    std::size_t start = end - 1;
    while (start > begin && (p[start] & 0xC0) == 0x80) --start;
    if (!is_white_space(decode(p + start, end - start))) break;
    end = start;
  }
  return text.substr(begin, end - begin);
}

}  // namespace natter
