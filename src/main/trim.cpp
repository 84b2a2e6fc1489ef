// The White_Space set of the Unicode Character Database, matched on UTF-8 text.
#include "main/trim.h"

#include "common/utf8.h"

namespace natter {
namespace {

// Decodes one character at a time from the front, then from the back, and cuts it while it is in
// the set; the result is a view into the caller's bytes and must not outlive them.
constexpr bool is_white_space(char32_t c) noexcept {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

}  // namespace

std::string_view trim_white_space(std::string_view text) noexcept {
  while (!text.empty()) {
    const auto first = utf8::first_code_point(text);
    if (!is_white_space(first.value)) break;
    text.remove_prefix(first.length);
  }
  // Text of white space alone is already empty here, and last_code_point needs at least one byte.
  while (!text.empty()) {
    const auto last = utf8::last_code_point(text);
    if (!is_white_space(last.value)) break;
    text.remove_suffix(last.length);
  }
  return text;
}

}  // namespace natter
