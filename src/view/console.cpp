// Redraws. On a terminal, C0 controls (but tab), DEL, C1 controls and the
// bidirectional embedding, override and isolate controls from the server are
// written as visible notation, so that no history line can move the cursor,
// clear the screen, retitle the window or make its own text read backwards.
//
// A redraw is produced as a series of pieces: long runs of text that need no
// change go out as they stand, so a large window is never copied into a
// separate redraw text.
#include "view/console.h"

#include <mutex>
#include <string_view>

#include "view/stdout.h"

namespace natter {
namespace {

constexpr std::string_view kInputPrompt = "\n> ";
// Escaped output is gathered up to this much before it is handed on.
constexpr std::size_t kPiece = std::size_t{64} * 1024;

bool is_inert(unsigned char c) noexcept { return c >= 0x20 && c != 0x7F && c != 0xC2 && c != 0xE2; }

// The embedding and override controls U+202A to U+202E (E2 80 AA to AE) and
// the isolates U+2066 to U+2069 (E2 81 A6 to A9).
bool is_bidi_control(unsigned char second, unsigned char third) noexcept {
  return (second == 0x80 && third >= 0xAA && third <= 0xAE) ||
         (second == 0x81 && third >= 0xA6 && third <= 0xA9);
}

void append_code_point(std::string& out, unsigned value) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  out += "<U+";
  for (int shift = 12; shift >= 0; shift -= 4) out += kHex[(value >> shift) & 0x0F];
  out += '>';
}

// Calls `emit` with the terminal form of `text` piece by piece; `text` is
// valid UTF-8, so 0xC2 followed by a byte up to 0x9F (a continuation byte, so
// at least 0x80) is exactly a C1 control.
template <typename Emit>
Result<void> for_terminal(std::string_view text, Emit&& emit) {
  std::string out;
  const auto flush = [&]() -> Result<void> {
    if (out.empty()) return {};
    auto done = emit(std::string_view(out));
    out.clear();
    return done;
  };
  const std::size_t n = text.size();
  std::size_t i = 0;
  while (i < n) {
    std::size_t run = i;
    while (run < n && is_inert(static_cast<unsigned char>(text[run]))) ++run;
    if (run - i >= kPiece) {
      if (auto done = flush(); !done) return done;
      if (auto done = emit(text.substr(i, run - i)); !done) return done;
    } else {
      out.append(text, i, run - i);
    }
    if (run == n) break;
    const auto c = static_cast<unsigned char>(text[run]);
    i = run + 1;
    // A carriage return that ends its line is harmless: the line feed follows.
    const bool line_end = c == '\r' && (i == n || text[i] == '\n');
    const bool passes = c == '\n' || c == '\t' || line_end;
    const bool c1 = c == 0xC2 && i < n && static_cast<unsigned char>(text[i]) <= 0x9F;
    const bool bidi = c == 0xE2 && i + 1 < n &&
                      is_bidi_control(static_cast<unsigned char>(text[i]),
                                      static_cast<unsigned char>(text[i + 1]));
    if (c == 0x7F) {
      out += "^?";
    } else if (c < 0x20 && !passes) {
      out += '^';
      out += static_cast<char>(c + 0x40);
    } else if (c1) {
      append_code_point(out, static_cast<unsigned char>(text[i]));
      ++i;
    } else if (bidi) {
      const auto second = static_cast<unsigned char>(text[i]);
      const auto third = static_cast<unsigned char>(text[i + 1]);
      append_code_point(out, 0x2000U | ((second & 0x3FU) << 6) | (third & 0x3FU));
      i += 2;
    } else {
      out += static_cast<char>(c);
    }
    if (out.size() >= kPiece) {
      if (auto done = flush(); !done) return done;
    }
  }
  return flush();
}

// The whole redraw, piece by piece: the lines, then the input prompt.
template <typename Emit>
Result<void> redraw(const HistoryLines& lines, Display display, Emit&& emit) {
  const std::string_view joined = lines.joined();
  if (display == Display::kPlain) {
    if (auto done = emit(joined); !done) return done;
  } else if (auto done = for_terminal(joined, emit); !done) {
    return done;
  }
  return emit(kInputPrompt);
}

}  // namespace

Display display_for(int fd) noexcept {
  return ::isatty(fd) == 1 ? Display::kTerminal : Display::kPlain;
}

std::string redraw_text(const HistoryLines& lines, Display display) {
  std::string text;
  (void)redraw(lines, display, [&](std::string_view piece) -> Result<void> {
    text += piece;
    return {};
  });
  return text;
}

Result<void> print_console(const HistoryLines& lines, const Console& console) {
  const std::lock_guard lock(stdout_lock());
  return redraw(lines, console.display, [&](std::string_view piece) -> Result<void> {
    return piece.empty() ? Result<void>() : write_all(console.fd, piece);
  });
}

}  // namespace natter
