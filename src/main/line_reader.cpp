// Line splitting over read(2): the line feed ends a line, and one carriage
// return before it goes with it.
#include "main/line_reader.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "common/utf8.h"

namespace natter {

LineReader::LineReader(int fd, std::size_t buffer_size)
    : fd_(fd),
      capacity_(buffer_size == 0 ? 1 : buffer_size),
      buffer_(std::make_unique_for_overwrite<char[]>(capacity_)) {}

Result<std::size_t> LineReader::fill() {
  for (;;) {
    const ssize_t n = ::read(fd_, buffer_.get(), capacity_);
    if (n >= 0) {
      begin_ = 0;
      end_ = static_cast<std::size_t>(n);
      return end_;
    }
    if (errno == EINTR) continue;
    // A descriptor inherited in non-blocking mode: wait for input instead of failing.
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      pollfd pfd{fd_, POLLIN, 0};
      if (::poll(&pfd, 1, -1) >= 0 || errno == EINTR) continue;
    }
    return fail(Error::last_system());
  }
}

Result<bool> LineReader::read_line(std::string& line) {
  line.clear();
  bool have_bytes = false;
  for (;;) {
    if (begin_ == end_) {
      auto n = fill();
      if (!n) return fail(n.error());
      if (*n == 0) {
        if (!have_bytes) return false;
        break;  // a last line without a line feed keeps everything
      }
    }
    const char* start = buffer_.get() + begin_;
    const std::size_t available = end_ - begin_;
    const auto* lf = static_cast<const char*>(std::memchr(start, '\n', available));
    if (lf == nullptr) {
      line.append(start, available);
      begin_ = end_;
      have_bytes = true;
      continue;
    }
    line.append(start, static_cast<std::size_t>(lf - start));
    begin_ += static_cast<std::size_t>(lf - start) + 1;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    break;
  }
  if (!utf8::is_valid(line)) return fail(Error::fixed("line is not valid UTF-8"));
  return true;
}

}  // namespace natter
