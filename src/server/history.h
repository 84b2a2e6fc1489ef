// The served history: the newest lines, at most `keep_lines` of them and at
// most `max_bytes` in all, as one text of lines joined by line feeds.
//
// Lines live in append-only blocks. A Snapshot holds the block it reads, so a
// reply being sent is never moved or cut under it, however many posts arrive
// meanwhile. When a block is full the kept lines move to a new one twice their
// size, so appending costs amortised O(1) per byte whatever the line lengths.
//
// Thread rules: one HistoryTail belongs to the event-loop thread. A Snapshot
// may be read on any thread; its bytes never change.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <string_view>

namespace natter::server {

class HistoryTail {
 public:
  struct Block;
  struct Snapshot {
    std::shared_ptr<const Block> block;
    std::string_view text;           // the history text, as sent after the size field
    std::uint64_t leading_nuls = 0;  // the catch-up bytes that follow it
  };

  HistoryTail(std::uint64_t keep_lines, std::uint64_t max_bytes);

  // Appends one line, which holds no line feed and is shorter than max_bytes;
  // the oldest lines go when either bound would be passed.
  void append(std::string_view line);

  Snapshot snapshot() const;
  std::uint64_t lines() const noexcept { return ends_.size(); }

 private:
  std::size_t used() const noexcept;
  void move_to_new_block(std::size_t more);

  std::uint64_t keep_lines_;
  std::uint64_t max_bytes_;
  std::shared_ptr<Block> block_;
  std::size_t begin_ = 0;         // where the oldest kept line starts in the block
  std::deque<std::size_t> ends_;  // where each kept line ends, after its line feed
  std::uint64_t leading_nuls_ = 0;
};

}  // namespace natter::server
