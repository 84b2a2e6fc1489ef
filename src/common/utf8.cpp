// UTF-8 checking and lenient decoding, with a word-at-a-time path for ASCII runs.
#include "common/utf8.h"

#include <cstdint>
#include <cstring>

namespace natter::utf8 {
namespace {

// The bytes allowed right after a lead byte; later continuation bytes are always
// 0x80 to 0xBF.
struct LeadRule {
  std::uint8_t length;  // 0: the byte cannot begin a sequence
  std::uint8_t low;
  std::uint8_t high;
};

constexpr LeadRule lead_rule(std::uint8_t b) noexcept {
  if (b < 0x80) return {1, 0, 0};
  if (b < 0xC2) return {0, 0, 0};
  if (b < 0xE0) return {2, 0x80, 0xBF};
  if (b == 0xE0) return {3, 0xA0, 0xBF};
  if (b == 0xED) return {3, 0x80, 0x9F};
  if (b < 0xF0) return {3, 0x80, 0xBF};
  if (b == 0xF0) return {4, 0x90, 0xBF};
  if (b < 0xF4) return {4, 0x80, 0xBF};
  if (b == 0xF4) return {4, 0x80, 0x8F};
  return {0, 0, 0};
}

// How many bytes from the front of `bytes` are ASCII, eight at a time.
std::size_t ascii_prefix(const unsigned char* p, std::size_t n) noexcept {
  constexpr std::uint64_t kHighBits = 0x8080808080808080ULL;
  std::size_t i = 0;
  for (; i + 32 <= n; i += 32) {
    std::uint64_t words[4];
    std::memcpy(words, p + i, sizeof words);
    if ((words[0] | words[1] | words[2] | words[3]) & kHighBits) break;
  }
  for (; i + 8 <= n; i += 8) {
    std::uint64_t word;
    std::memcpy(&word, p + i, 8);
    if (word & kHighBits) break;
  }
  while (i < n && p[i] < 0x80) ++i;
  return i;
}

// Result of examining the sequence that begins at p[0]: `length` bytes that are
// well-formed, or an ill-formed subpart of `length` bytes (at least 1).
struct Step {
  std::size_t length;
  bool valid;
};

Step examine(const unsigned char* p, std::size_t n) noexcept {
  const LeadRule rule = lead_rule(p[0]);
  if (rule.length == 0) return {1, false};
  if (rule.length == 1) return {1, true};
  std::size_t i = 1;
  for (; i < rule.length; ++i) {
    if (i == n) return {i, false};
    const std::uint8_t low = i == 1 ? rule.low : 0x80;
    const std::uint8_t high = i == 1 ? rule.high : 0xBF;
    if (p[i] < low || p[i] > high) return {i, false};
  }
  return {i, true};
}

}  // namespace

bool is_valid(std::string_view bytes) noexcept {
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  const std::size_t n = bytes.size();
  std::size_t i = 0;
  while (i < n) {
    i += ascii_prefix(p + i, n - i);
    if (i == n) break;
    const Step step = examine(p + i, n - i);
    if (!step.valid) return false;
    i += step.length;
  }
  return true;
}

void append_lenient(std::string& out, std::string_view bytes) {
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  const std::size_t n = bytes.size();
  std::size_t i = 0;
  while (i < n) {
    // Copy each well-formed run in one piece; stop only at an ill-formed subpart.
    std::size_t run = i;
    Step step{0, true};
    while (run < n) {
      run += ascii_prefix(p + run, n - run);
      if (run == n) break;
      step = examine(p + run, n - run);
      if (!step.valid) break;
      run += step.length;
    }
    out.append(bytes.data() + i, run - i);
    if (run == n) break;
    out.append(kReplacement);
    i = run + step.length;
  }
}

namespace {

CodePoint decode_valid(const unsigned char* p, std::size_t length) noexcept {
  static constexpr unsigned char kLeadMask[] = {0, 0x7F, 0x1F, 0x0F, 0x07};
  char32_t value = p[0] & kLeadMask[length];
  for (std::size_t i = 1; i < length; ++i) value = (value << 6) | (p[i] & 0x3F);
  return {value, length};
}

}  // namespace

CodePoint first_code_point(std::string_view valid) noexcept {
  const auto* p = reinterpret_cast<const unsigned char*>(valid.data());
  return decode_valid(p, lead_rule(p[0]).length);
}

CodePoint last_code_point(std::string_view valid) noexcept {
  const auto* p = reinterpret_cast<const unsigned char*>(valid.data());
  std::size_t start = valid.size() - 1;
  while (start > 0 && (p[start] & 0xC0) == 0x80) --start;
  return decode_valid(p + start, valid.size() - start);
}

}  // namespace natter::utf8
