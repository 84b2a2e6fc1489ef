// Append-only blocks of kept lines.
#include "server/history/history_tail.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <utility>

#include "server/history/tunables.h"

namespace natter::server {

struct HistoryTail::Block {
  explicit Block(std::size_t size) : data(new char[size]), capacity(size) {}
  Block(const Block&) = delete;
  Block& operator=(const Block&) = delete;
  ~Block() = default;
  std::unique_ptr<char[]> data;
  std::size_t capacity;
  std::size_t used = 0;
  std::atomic<bool> condemned{false};
};

bool HistoryTail::Snapshot::condemned() const noexcept {
  return block && block->condemned.load(std::memory_order_relaxed);
}

HistoryTail::HistoryTail(std::uint64_t keep_lines, std::uint64_t max_bytes,
                         std::uint64_t max_retired)
    : keep_lines_(keep_lines),
      max_bytes_(max_bytes),
      max_retired_(max_retired),
      block_(std::make_shared<Block>(kMinBlock)) {}

// The block lives on while snapshots read it. The one just left is the tail's own cost of moving (a
// reply begun a moment ago reads it, however fast its reader), so it never counts against the
// bound: the older retired blocks, which only replies slower than a whole
// block of posts still read, are condemned oldest first while they pass it.
void HistoryTail::retire(std::shared_ptr<Block> block) {
  std::erase_if(retired_, [](const std::weak_ptr<Block>& old) { return old.expired(); });
  std::uint64_t alive = 0;
  for (const auto& old : retired_) {
    if (auto held = old.lock(); held && !held->condemned) alive += held->capacity;
  }
  for (auto& old : retired_) {
    if (alive <= max_retired_) break;
    auto held = old.lock();
    if (!held || held->condemned) continue;
    held->condemned = true;
    alive -= held->capacity;
    condemned_ = true;
  }
  retired_.push_back(block);
  block.reset();  // only replies keep it alive now
}

std::size_t HistoryTail::used() const noexcept { return block_->used; }

void HistoryTail::move_to_new_block(std::size_t more) {
  const std::size_t kept = used() - begin_;
  auto block = std::make_shared<Block>(std::max(kMinBlock, 2 * (kept + more)));
  std::memcpy(block->data.get(), block_->data.get() + begin_, kept);
  block->used = kept;
  // Line ends are offsets into the block, so they shift with the text: with begin_ 100, an end at
  // 130 becomes 30.
  for (auto& end : ends_) end -= begin_;
  begin_ = 0;
  retire(std::exchange(block_, std::move(block)));
}

void HistoryTail::append(std::string_view line) {
  const std::size_t more = line.size() + 1;
  if (used() + more > block_->capacity) move_to_new_block(more);
  char* at = block_->data.get() + used();
  std::memcpy(at, line.data(), line.size());
  at[line.size()] = '\n';
  block_->used += more;
  ends_.push_back(block_->used);

  const std::size_t old_begin = begin_;
  // The stored bytes include the last line's feed, which the served text leaves out, hence the +
  // 1: with max_bytes_ 10, "abcd" and "efghi" take 11 bytes here and both stay.
  while (ends_.size() > keep_lines_ || used() - begin_ > max_bytes_ + 1) {
    begin_ = ends_.front();
    ends_.pop_front();
  }
  // Count the leading NULs again only from where the last count stopped.
  const char* data = block_->data.get();
  std::size_t from = begin_;
  if (begin_ == old_begin) {
    // With the same first line, the NULs already counted still lead the text; if another byte
    // ended that count, the loop stops on it again at once.
    from = begin_ + leading_nuls_;
  } else {
    leading_nuls_ = 0;
  }
  while (from < used() && data[from] == '\0') {
    ++from;
    ++leading_nuls_;
  }
}

void HistoryTail::append_lines(std::string_view text) {
  // From the newest line back, as far as the bounds that append() keeps.
  std::size_t start = text.size();
  std::uint64_t lines = 0;
  while (start > 0 && lines < keep_lines_) {
    const void* before = start < 2 ? nullptr : ::memrchr(text.data(), '\n', start - 1);
    const std::size_t begin =
        before == nullptr
            ? 0
            : static_cast<std::size_t>(static_cast<const char*>(before) - text.data()) + 1;
    if (text.size() - begin > max_bytes_ + 1) break;
    start = begin;
    ++lines;
  }
  text.remove_prefix(start);
  if (used() + text.size() > block_->capacity) move_to_new_block(text.size());
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    if (end == std::string_view::npos) break;
    append(text.substr(0, end));
    text.remove_prefix(end + 1);
  }
}

void HistoryTail::clear() {
  retire(std::exchange(block_, std::make_shared<Block>(kMinBlock)));
  begin_ = 0;
  ends_.clear();
  leading_nuls_ = 0;
}

std::vector<std::string_view> HistoryTail::kept() const {
  std::vector<std::string_view> lines;
  lines.reserve(ends_.size());
  std::size_t start = begin_;
  for (const std::size_t end : ends_) {
    lines.emplace_back(block_->data.get() + start, end - start - 1);
    start = end;
  }
  return lines;
}

std::size_t HistoryTail::remove(const std::vector<bool>& removed) {
  const std::vector<std::string_view> lines = kept();
  std::string text;
  std::size_t gone = 0;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i < removed.size() && removed[i]) {
      ++gone;
      continue;
    }
    text += lines[i];
    text += '\n';
  }
  if (gone == 0) return 0;
  clear();
  append_lines(text);
  return gone;
}

HistoryTail::Snapshot HistoryTail::snapshot() const {
  // The text is the kept lines without the last one's line feed.
  const std::size_t length = ends_.empty() ? 0 : used() - begin_ - 1;
  return {block_, std::string_view(block_->data.get() + begin_, length), leading_nuls_};
}

}  // namespace natter::server
