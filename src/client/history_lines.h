// History lines: the window of the chat history that the view shows, oldest
// first. Kept as one text with the lines joined by line feeds, which is both the
// cheapest thing to compare and most of what a redraw writes.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "client/byte_buffer.h"

namespace natter {

class HistoryLines {
 public:
  HistoryLines() = default;
  HistoryLines(std::initializer_list<std::string_view> lines);

  std::size_t size() const noexcept { return count_; }
  bool empty() const noexcept { return count_ == 0; }
  // The lines joined with "\n" between neighbours.
  std::string_view joined() const noexcept { return text_.view(); }
  std::vector<std::string_view> lines() const;

  // `count` lines already joined: `joined` holds exactly count - 1 line feeds.
  static HistoryLines from_joined(ByteBuffer joined, std::size_t count) {
    HistoryLines lines;
    lines.text_ = std::move(joined);
    lines.count_ = count;
    return lines;
  }

  // Appends a line; it must hold no line feed.
  void push_back(std::string_view line);

  // Gives up the bytes (the lines become empty), so that the next fetch can
  // fill the same memory.
  ByteBuffer release_bytes() noexcept {
    count_ = 0;
    return std::move(text_);
  }

  // Equal when both hold the same number of lines, each byte for byte the same.
  friend bool operator==(const HistoryLines&, const HistoryLines&) = default;

 private:
  void begin_line();

  ByteBuffer text_;
  std::size_t count_ = 0;
};

}  // namespace natter
