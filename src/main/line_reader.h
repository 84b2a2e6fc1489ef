// The one buffered reader over standard input: lines of any length, terminators
// removed, UTF-8 checked.
#pragma once

#include <cstddef>
#include <memory>
#include <string>

#include "common/error.h"

namespace natter {

class LineReader {
 public:
  static constexpr std::size_t kDefaultBufferSize = std::size_t{64} * 1024;

  explicit LineReader(int fd, std::size_t buffer_size = kDefaultBufferSize);

  // Reads the next line into `line`: true when there is one, false at end of
  // input. A line that is not valid UTF-8 is consumed and reported as an error.
  // End of input is not sticky: a terminal may deliver more after it.
  Result<bool> read_line(std::string& line);

 private:
  // Refills the buffer: the number of bytes read, 0 at end of input.
  Result<std::size_t> fill();

  int fd_;
  std::size_t capacity_;
  std::unique_ptr<char[]> buffer_;
  std::size_t begin_ = 0;
  std::size_t end_ = 0;
};

}  // namespace natter
