// The oracle for history replies. Deliberately naive: whole buffers, a full split,
// then the cut to the last 100 entries.
#include "support/reference_history.h"

namespace natter::testing {

// Decodes a complete reply in plain steps: reference_lenient puts a replacement character for each
// ill-formed piece, and reference_history decodes the text and the catch-up bytes, joins them,
// splits at line feeds and keeps the last 100 entries.
std::string reference_lenient(std::string_view bytes) {
  const std::string replacement = "\xEF\xBF\xBD";
  std::string out;
  std::size_t i = 0;
  while (i < bytes.size()) {
    const auto lead = static_cast<unsigned char>(bytes[i]);
    std::size_t need = 0;
    // The range of the first continuation byte; some leads narrow it to rule out overlong forms
    // (E0, F0), surrogates (ED) and values above U+10FFFF (F4).
    unsigned char low = 0x80, high = 0xBF;
    if (lead <= 0x7F) {
      out += bytes[i++];
      continue;
    } else if (lead >= 0xC2 && lead <= 0xDF) {
      need = 1;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
      need = 2;
      if (lead == 0xE0) low = 0xA0;
      if (lead == 0xED) high = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
      need = 3;
      if (lead == 0xF0) low = 0x90;
      if (lead == 0xF4) high = 0x8F;
    } else {
      out += replacement;
      ++i;
      continue;
    }
    std::size_t j = i + 1;
    bool broken = false;
    for (std::size_t k = 0; k < need; ++k, ++j) {
      if (j >= bytes.size()) {
        broken = true;
        break;
      }
      const auto c = static_cast<unsigned char>(bytes[j]);
      const unsigned char lo = k == 0 ? low : 0x80;
      const unsigned char hi = k == 0 ? high : 0xBF;
      if (c < lo || c > hi) {
        broken = true;
        break;
      }
    }
    if (broken) {
      out += replacement;
    } else {
      out.append(bytes.substr(i, j - i));
    }
    // After a break, j is at the byte that did not fit, which is then read as a lead: E2 82 41
    // gives one replacement and "A".
    i = j;
  }
  return out;
}

std::optional<std::vector<std::string>> reference_history(std::uint64_t size,
                                                          std::string_view stream) {
  if (stream.size() < size) return std::nullopt;
  const std::string first = reference_lenient(stream.substr(0, size));
  std::size_t count = 0;
  while (count < first.size() && first[count] == '\0') ++count;
  if (stream.size() - size < count) return std::nullopt;
  // Decoded apart from the text, so a sequence split across the border is not put together.
  const std::string second = reference_lenient(stream.substr(size, count));
  const std::string joined = first + second;

  std::vector<std::string> entries;
  std::size_t from = 0;
  // Runs one past the end to close the last entry: "a\n" gives "a" and "", and an empty text gives
  // one empty entry.
  for (std::size_t i = 0; i <= joined.size(); ++i) {
    if (i == joined.size() || joined[i] == '\n') {
      entries.push_back(joined.substr(from, i - from));
      from = i + 1;
    }
  }
  if (entries.size() > 100) entries.erase(entries.begin(), entries.end() - 100);
  return entries;
}

}  // namespace natter::testing
