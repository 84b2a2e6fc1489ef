// The live view's output: the redraw text of a history window, made inert for a
// terminal, and its delivery to the console under the standard-output lock.
#pragma once

#include <unistd.h>

#include <string>

#include "client/history_lines.h"
#include "common/error.h"

namespace natter {

enum class Display {
  kPlain,     // a pipe or a file: the history goes out byte for byte
  kTerminal,  // control characters are shown, not executed
};

struct Console {
  int fd = STDOUT_FILENO;
  Display display = Display::kPlain;
};

// The form of output that suits `fd`, decided once at start-up.
Display display_for(int fd) noexcept;

// The lines joined with "\n", then the input prompt "\n> ".
std::string redraw_text(const HistoryLines& lines, Display display);

// Writes the redraw text, whole, under the standard-output lock.
Result<void> print_console(const HistoryLines& lines, const Console& console);

}  // namespace natter
