// Redraws. On a terminal, C0 controls (but tab), DEL and C1 controls from the
// server are written as visible notation, so that no history line can move the
// cursor, clear the screen or retitle the window.
#include "view/console.h"

#include <mutex>
#include <string_view>

#include "view/stdout.h"

namespace natter {
namespace {

constexpr std::string_view kInputPrompt = "\n> ";

bool is_inert(unsigned char c) noexcept { return c >= 0x20 && c != 0x7F && c != 0xC2; }

// `text` is valid UTF-8, so 0xC2 followed by a byte up to 0x9F (a continuation
// byte, so at least 0x80) is exactly a C1 control.
void append_for_terminal(std::string& out, std::string_view text) {
  const std::size_t n = text.size();
  std::size_t i = 0;
  while (i < n) {
    std::size_t run = i;
    while (run < n && is_inert(static_cast<unsigned char>(text[run]))) ++run;
    out.append(text, i, run - i);
    if (run == n) break;
    const auto c = static_cast<unsigned char>(text[run]);
    i = run + 1;
    // A carriage return that ends its line is harmless: the line feed follows.
    const bool line_end = c == '\r' && (i == n || text[i] == '\n');
    const bool passes = c == '\n' || c == '\t' || line_end;
    const bool c1 = c == 0xC2 && i < n && static_cast<unsigned char>(text[i]) <= 0x9F;
    if (c == 0x7F) {
      out += "^?";
    } else if (c < 0x20 && !passes) {
      out += '^';
      out += static_cast<char>(c + 0x40);
    } else if (c1) {
      static constexpr char kHex[] = "0123456789ABCDEF";
      const auto low = static_cast<unsigned char>(text[i]);
      out += "<U+00";
      out += kHex[low >> 4];
      out += kHex[low & 0x0F];
      out += '>';
      ++i;
    } else {
      out += static_cast<char>(c);
    }
  }
}

}  // namespace

Display display_for(int fd) noexcept {
  return ::isatty(fd) == 1 ? Display::kTerminal : Display::kPlain;
}

std::string redraw_text(const HistoryLines& lines, Display display) {
  const std::string_view joined = lines.joined();
  std::string text;
  if (display == Display::kPlain) {
    text.reserve(joined.size() + kInputPrompt.size());
    text += joined;
  } else {
    text.reserve(joined.size() + joined.size() / 8 + kInputPrompt.size());
    append_for_terminal(text, joined);
  }
  text += kInputPrompt;
  return text;
}

Result<void> print_console(const HistoryLines& lines, const Console& console) {
  const std::lock_guard lock(stdout_lock());
  return write_all(console.fd, redraw_text(lines, console.display));
}

}  // namespace natter
