// Assembles the history lines from a history reply received in chunks, keeping
// only the bytes of the last 100 lines, so that memory follows what is shown and
// not what the server claims or sends.
//
// Memory: the window's bytes once, in a ByteBuffer that doubles but never past
// the bytes the reply still announces, and that is moved, not copied, into the
// history lines when the window is well-formed UTF-8 (given back to its size
// first). Bytes before the window are dropped only when the space is needed
// and they are at least half as many as the bytes kept, so compaction moves at
// most two bytes per byte received, whatever the line lengths.
//
// Thread rules: a HistoryWindow belongs to one call on one thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <vector>

#include "client/byte_buffer.h"
#include "client/history_lines.h"
#include "common/error.h"

namespace natter {

// Receives are capped at this much, so a claimed size costs memory only as the
// bytes behind it arrive.
inline constexpr std::size_t kHistoryChunk = std::size_t{256} * 1024;

class HistoryWindow {
 public:
  static constexpr std::size_t kMaxLines = 100;

  // `spare` is memory to reuse, such as the bytes of a fetch that changed nothing.
  explicit HistoryWindow(ByteBuffer spare = {});

  // Space for the next receive, at most `at_most` bytes; `announced` (at least
  // `at_most`) is how many more bytes the reply says will come.
  std::span<char> next_chunk(std::size_t at_most, std::uint64_t announced);
  std::span<char> next_chunk(std::size_t at_most) { return next_chunk(at_most, at_most); }
  // The first `received` bytes of the last next_chunk() now hold reply bytes.
  void commit(std::size_t received);
  // The history text is complete; later bytes are the catch-up block, which is
  // decoded by itself.
  void end_text() noexcept;

  // The number of 0x00 bytes that the history text begins with.
  std::uint64_t leading_nuls() const noexcept { return leading_nuls_; }

  // Bytes reserved for the window and the next chunk.
  std::size_t capacity() const noexcept { return buffer_.capacity(); }

  // The last 100 lines of the text so far, decoded. The window is used up.
  HistoryLines take_lines();

 private:
  static constexpr std::size_t kNoBoundary = static_cast<std::size_t>(-1);

  void make_room(std::size_t at_most, std::uint64_t announced);

  ByteBuffer buffer_;      // [start_, end_) is the window; the rest is spare
  std::size_t start_ = 0;  // first byte of the oldest line kept
  std::size_t end_ = 0;
  std::vector<std::size_t> line_feeds_;  // offsets in the buffer, at most 99
  std::size_t boundary_ = kNoBoundary;   // where the catch-up block starts
  std::uint64_t leading_nuls_ = 0;
  bool in_text_ = true;
  bool counting_nuls_ = true;
};

// Gives 1 to span.size() received bytes in the front of the span, or an error
// (the peer closing early included).
using ReceiveSome = std::function<Result<std::size_t>(std::span<char>)>;

// The history text of `size` bytes and its catch-up bytes, received through
// `receive` in chunks of at most kHistoryChunk, as history lines.
Result<HistoryLines> receive_history(std::uint64_t size, const ReceiveSome& receive,
                                     ByteBuffer spare = {});

}  // namespace natter
