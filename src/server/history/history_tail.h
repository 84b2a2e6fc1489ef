// The served history: the newest lines, at most `keep_lines` of them and at
// most `max_bytes` in all, as one text of lines joined by line feeds.
//
// Lines live in append-only blocks. A Snapshot holds the block it reads, so a
// reply being sent is never moved or cut under it, however many posts arrive
// meanwhile. When a block is full the kept lines move to a new one twice their
// size, so appending costs amortised O(1) per byte whatever the line lengths.
// An old block lives on only while replies still read it. The one the lines
// moved from last is the tail's own cost (at most twice what it keeps, and
// --max-post); the older ones, which only replies slower than a block's worth
// of posts still read, are bounded in all by `max_retired` bytes: past it the
// oldest are condemned, and the history loops drop the replies that read them.
// So the tail's growth by itself never drops a reply.
//
// Thread rules: one HistoryTail belongs to the main loop's thread. A Snapshot
// may be read on any thread; its bytes never change, and condemned() may be
// asked from any thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <string_view>
#include <utility>
#include <vector>

namespace natter::server {

class HistoryTail {
 public:
  struct Block;
  struct Snapshot {
    std::shared_ptr<const Block> block;
    std::string_view text;           // the history text, as sent after the size field
    std::uint64_t leading_nuls = 0;  // the catch-up bytes that follow it
    std::uint64_t version = 0;       // set when published: one more each change
    // Whether the reply that holds this must be dropped to bound memory.
    bool condemned() const noexcept;
  };

  // `max_retired` bounds the bytes of old blocks that replies may keep alive.
  HistoryTail(std::uint64_t keep_lines, std::uint64_t max_bytes,
              std::uint64_t max_retired = UINT64_MAX);

  // Appends one line, which holds no line feed and is shorter than max_bytes;
  // the oldest lines go when either bound would be passed.
  void append(std::string_view line);

  // Appends whole lines, each ending with a line feed (a history handed
  // over, say): the newest that both bounds keep, copied once into a block
  // with room for as much again.
  void append_lines(std::string_view text);

  // Drops every kept line; snapshots keep what they read.
  void clear();

  // The kept lines, oldest first, without their line feeds; valid until the
  // next change.
  std::vector<std::string_view> kept() const;
  // Keeps only the lines that `removed` (one flag for each of kept()) does
  // not mark, in a new block; snapshots keep what they read. How many went.
  std::size_t remove(const std::vector<bool>& removed);

  Snapshot snapshot() const;
  std::uint64_t lines() const noexcept { return ends_.size(); }
  // True once when blocks were condemned since the last call: the replies
  // that read them must be dropped.
  bool take_condemned() noexcept { return std::exchange(condemned_, false); }

 private:
  std::size_t used() const noexcept;
  void move_to_new_block(std::size_t more);

  void retire(std::shared_ptr<Block> block);

  std::uint64_t keep_lines_;
  std::uint64_t max_bytes_;
  std::uint64_t max_retired_;
  std::deque<std::weak_ptr<Block>> retired_;  // oldest first
  bool condemned_ = false;
  std::shared_ptr<Block> block_;
  std::size_t begin_ = 0;         // where the oldest kept line starts in the block
  std::deque<std::size_t> ends_;  // where each kept line ends, after its line feed
  std::uint64_t leading_nuls_ = 0;
};

}  // namespace natter::server
