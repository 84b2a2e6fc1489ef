// Assembles the history lines from a history reply received in chunks, keeping
// only the bytes of the last 100 lines, so that memory follows what is shown and
// not what the server claims or sends.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "client/history_lines.h"

namespace natter {

class HistoryWindow {
 public:
  static constexpr std::size_t kMaxLines = 100;

  HistoryWindow();

  // Space for the next receive, at most `at_most` bytes.
  std::span<char> next_chunk(std::size_t at_most);
  // The first `received` bytes of the last next_chunk() now hold reply bytes.
  void commit(std::size_t received);
  // The history text is complete; later bytes are the catch-up block, which is
  // decoded by itself.
  void end_text() noexcept;

  // The number of 0x00 bytes that the history text begins with.
  std::uint64_t leading_nuls() const noexcept { return leading_nuls_; }

  // Bytes reserved for the window and the next chunk.
  std::size_t capacity() const noexcept { return capacity_; }

  // The last 100 lines of the text so far, decoded.
  HistoryLines lines() const;

 private:
  static constexpr std::size_t kNoBoundary = static_cast<std::size_t>(-1);

  void compact() noexcept;
  void reserve(std::size_t capacity);

  std::unique_ptr<char[]> buffer_;
  std::size_t capacity_ = 0;
  std::size_t start_ = 0;  // first byte of the oldest line kept
  std::size_t end_ = 0;
  std::vector<std::size_t> line_feeds_;  // offsets in the buffer, at most 99
  std::size_t boundary_ = kNoBoundary;   // where the catch-up block starts
  std::uint64_t leading_nuls_ = 0;
  bool in_text_ = true;
  bool counting_nuls_ = true;
};

}  // namespace natter
