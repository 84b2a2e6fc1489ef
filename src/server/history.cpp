// Append-only blocks of kept lines.
#include "server/history.h"

#include <algorithm>
#include <cstring>

namespace natter::server {

struct HistoryTail::Block {
  explicit Block(std::size_t size) : data(new char[size]), capacity(size) {}
  std::unique_ptr<char[]> data;
  std::size_t capacity;
  std::size_t used = 0;
};

namespace {
constexpr std::size_t kMinBlock = std::size_t{64} * 1024;
}

HistoryTail::HistoryTail(std::uint64_t keep_lines, std::uint64_t max_bytes)
    : keep_lines_(keep_lines), max_bytes_(max_bytes), block_(std::make_shared<Block>(kMinBlock)) {}

std::size_t HistoryTail::used() const noexcept { return block_->used; }

void HistoryTail::move_to_new_block(std::size_t more) {
  const std::size_t kept = used() - begin_;
  auto block = std::make_shared<Block>(std::max(kMinBlock, 2 * (kept + more)));
  std::memcpy(block->data.get(), block_->data.get() + begin_, kept);
  block->used = kept;
  for (auto& end : ends_) end -= begin_;
  begin_ = 0;
  block_ = std::move(block);  // snapshots that still read the old block keep it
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
  while (ends_.size() > keep_lines_ || used() - begin_ > max_bytes_ + 1) {
    begin_ = ends_.front();
    ends_.pop_front();
  }
  // Count the leading NULs again only from where the last count stopped.
  const char* data = block_->data.get();
  std::size_t from = begin_;
  if (begin_ == old_begin) {
    from = begin_ + leading_nuls_;
  } else {
    leading_nuls_ = 0;
  }
  while (from < used() && data[from] == '\0') {
    ++from;
    ++leading_nuls_;
  }
}

HistoryTail::Snapshot HistoryTail::snapshot() const {
  // The text is the kept lines without the last one's line feed.
  const std::size_t length = ends_.empty() ? 0 : used() - begin_ - 1;
  return {block_, std::string_view(block_->data.get() + begin_, length), leading_nuls_};
}

}  // namespace natter::server
