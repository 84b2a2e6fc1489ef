// The standard-input line reader against a plain split, for any bytes and any
// buffer size.
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "main/line_reader.h"
#include "support/reference_history.h"

namespace {

struct Line {
  bool ok;
  std::string text;
  bool operator==(const Line&) const = default;
};

// A last piece without a line feed still counts as a line and keeps its carriage return, while a
// final line feed adds no empty line: "a\r\nb\r" gives "a" and "b\r".
std::vector<Line> plain_split(std::string_view input) {
  std::vector<Line> lines;
  while (!input.empty()) {
    const auto lf = input.find('\n');
    std::string line(input.substr(0, lf));
    if (lf != std::string_view::npos && !line.empty() && line.back() == '\r') line.pop_back();
    input.remove_prefix(lf == std::string_view::npos ? input.size() : lf + 1);
    // An invalid line is stored without its text, to equal what the loop below records for a
    // failed read.
    const bool valid = natter::testing::reference_lenient(line) == line;
    lines.push_back({valid, valid ? line : ""});
  }
  return lines;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  // Sizes run from 1 to 16 (a first byte of 15 gives 16, 16 gives 1), so even short lines span
  // several refills.
  const std::size_t buffer_size = 1 + data[0] % 16;
  const std::string_view input(reinterpret_cast<const char*>(data) + 1, size - 1);

  const int fd = ::memfd_create("input", MFD_CLOEXEC);
  // The write leaves the offset at the end; without the seek the reader would find no input.
  if (fd < 0 || ::write(fd, input.data(), input.size()) != static_cast<ssize_t>(input.size()) ||
      ::lseek(fd, 0, SEEK_SET) != 0) {
    std::abort();
  }
  natter::LineReader reader(fd, buffer_size);
  std::vector<Line> lines;
  std::string line;
  for (;;) {
    auto read = reader.read_line(line);
    // Only a false value ends the loop; an error stands for one rejected line, and reading goes on
    // after it.
    if (read && !*read) break;
    lines.push_back(read ? Line{true, line} : Line{false, ""});
  }
  ::close(fd);
  if (lines != plain_split(input)) std::abort();
  return 0;
}
