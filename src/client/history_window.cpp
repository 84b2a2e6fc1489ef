// The window over a history reply. A line feed is never part of a multi-byte
// sequence and always ends an ill-formed one, so each line decodes by itself and
// only the kept lines are ever decoded; new bytes are scanned from their end and
// only as far back as the window reaches.
#include "client/history_window.h"

#include <algorithm>
#include <cstring>
#include <string_view>

#include "common/utf8.h"

namespace natter {

HistoryWindow::HistoryWindow() { line_feeds_.reserve(2 * kMaxLines); }

void HistoryWindow::compact() noexcept {
  if (start_ == 0) return;
  std::memmove(buffer_.get(), buffer_.get() + start_, end_ - start_);
  for (std::size_t& lf : line_feeds_) lf -= start_;
  if (boundary_ != kNoBoundary) boundary_ = boundary_ > start_ ? boundary_ - start_ : 0;
  end_ -= start_;
  start_ = 0;
}

void HistoryWindow::reserve(std::size_t capacity) {
  if (capacity <= capacity_) return;
  const std::size_t grown = std::max(capacity, 2 * capacity_);
  auto bigger = std::make_unique_for_overwrite<char[]>(grown);
  if (end_ != 0) std::memcpy(bigger.get(), buffer_.get(), end_);
  buffer_ = std::move(bigger);
  capacity_ = grown;
}

std::span<char> HistoryWindow::next_chunk(std::size_t at_most) {
  compact();
  reserve(end_ + at_most);
  return {buffer_.get() + end_, at_most};
}

void HistoryWindow::commit(std::size_t received) {
  const char* fresh = buffer_.get() + end_;
  if (in_text_ && counting_nuls_) {
    const auto* past = std::find_if(fresh, fresh + received, [](char c) { return c != '\0'; });
    leading_nuls_ += static_cast<std::uint64_t>(past - fresh);
    counting_nuls_ = past == fresh + received;
  }

  // The newest line feeds first, and no more than the window can use.
  std::size_t found[kMaxLines];
  std::size_t count = 0;
  std::size_t length = received;
  while (count < kMaxLines && length != 0) {
    const auto* lf = static_cast<const char*>(::memrchr(fresh, '\n', length));
    if (lf == nullptr) break;
    found[count++] = static_cast<std::size_t>(lf - buffer_.get());
    length = static_cast<std::size_t>(lf - fresh);
  }
  if (count == kMaxLines) {
    // The window now starts inside these bytes: nothing older matters.
    line_feeds_.clear();
    start_ = found[--count] + 1;
  }
  while (count != 0) line_feeds_.push_back(found[--count]);
  if (line_feeds_.size() >= kMaxLines) {
    const std::size_t drop = line_feeds_.size() - (kMaxLines - 1);
    start_ = line_feeds_[drop - 1] + 1;
    line_feeds_.erase(line_feeds_.begin(), line_feeds_.begin() + static_cast<std::ptrdiff_t>(drop));
  }
  end_ += received;
}

void HistoryWindow::end_text() noexcept {
  in_text_ = false;
  boundary_ = end_;
}

HistoryLines HistoryWindow::lines() const {
  // Decoding the window as two blocks, the history text's part and the
  // catch-up block's, is decoding each line by itself: a line feed always
  // stands alone and ends whatever sequence came before it.
  const std::size_t split = std::clamp(boundary_ == kNoBoundary ? end_ : boundary_, start_, end_);
  const char* base = buffer_.get();
  std::string text;
  text.reserve(end_ - start_ + 16);
  utf8::append_lenient(text, std::string_view(base + start_, split - start_));
  utf8::append_lenient(text, std::string_view(base + split, end_ - split));
  return HistoryLines::from_joined(std::move(text), line_feeds_.size() + 1);
}

}  // namespace natter
