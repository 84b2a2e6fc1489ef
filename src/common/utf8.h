// UTF-8 by the byte rules of the Unicode Standard: a strict check, and a lenient
// decoding that puts one U+FFFD in place of each maximal ill-formed subpart.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace natter::utf8 {

inline constexpr std::string_view kReplacement = "\xEF\xBF\xBD";  // U+FFFD

bool is_valid(std::string_view bytes) noexcept;

// Appends the lenient decoding of `bytes` to `out`.
void append_lenient(std::string& out, std::string_view bytes);

// The first and the last character of non-empty, valid UTF-8 text.
struct CodePoint {
  char32_t value;
  std::size_t length;  // in bytes
};
CodePoint first_code_point(std::string_view valid) noexcept;
CodePoint last_code_point(std::string_view valid) noexcept;

}  // namespace natter::utf8
