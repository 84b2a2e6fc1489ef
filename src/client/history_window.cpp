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

HistoryWindow::HistoryWindow(ByteBuffer spare) : buffer_(std::move(spare)) {
  buffer_.resize(0);
  line_feeds_.reserve(2 * kMaxLines);
}

void HistoryWindow::make_room(std::size_t at_most, std::uint64_t announced) {
  if (end_ + at_most <= buffer_.capacity()) return;
  const std::size_t live = end_ - start_;
  // Move the live bytes to the front: paid for by the dead bytes before them
  // (at least half as many) when that makes room, or by the doubling below.
  if (start_ != 0) std::memmove(buffer_.data(), buffer_.data() + start_, live);
  if (2 * start_ < live || live + at_most > buffer_.capacity()) {
    // Grow, at most to what the reply still announces, so that a reply of
    // known length ends in a buffer of its own size.
    const std::uint64_t needed = live + at_most;
    const std::uint64_t doubled = std::max<std::uint64_t>(needed, 2 * buffer_.capacity());
    buffer_.reserve(
        static_cast<std::size_t>(std::max(needed, std::min(doubled, live + announced))));
  }
  for (std::size_t& lf : line_feeds_) lf -= start_;
  if (boundary_ != kNoBoundary) boundary_ = boundary_ > start_ ? boundary_ - start_ : 0;
  end_ = live;
  start_ = 0;
  buffer_.resize(end_);
}

std::span<char> HistoryWindow::next_chunk(std::size_t at_most, std::uint64_t announced) {
  make_room(at_most, std::max<std::uint64_t>(announced, at_most));
  return {buffer_.data() + end_, at_most};
}

void HistoryWindow::commit(std::size_t received) {
  const char* fresh = buffer_.data() + end_;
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
    found[count++] = static_cast<std::size_t>(lf - buffer_.data());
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
  buffer_.resize(end_);
}

void HistoryWindow::end_text() noexcept {
  in_text_ = false;
  boundary_ = end_;
}

HistoryLines HistoryWindow::take_lines() {
  // Decoding the window as two blocks, the history text's part and the
  // catch-up block's, is decoding each line by itself: a line feed always
  // stands alone and ends whatever sequence came before it.
  const std::size_t split = std::clamp(boundary_ == kNoBoundary ? end_ : boundary_, start_, end_);
  const std::string_view text(buffer_.data() + start_, split - start_);
  const std::string_view catch_up(buffer_.data() + split, end_ - split);
  const std::size_t count = line_feeds_.size() + 1;
  if (utf8::is_valid(text) && utf8::is_valid(catch_up)) {
    // Well-formed, as nearly always: the buffer itself becomes the lines.
    buffer_.erase_front(start_);
    buffer_.shrink_to_fit();
    start_ = end_ = 0;
    return HistoryLines::from_joined(std::move(buffer_), count);
  }
  std::string decoded;
  decoded.reserve(end_ - start_ + 16);
  utf8::append_lenient(decoded, text);
  utf8::append_lenient(decoded, catch_up);
  buffer_ = ByteBuffer();
  return HistoryLines::from_joined(ByteBuffer(decoded), count);
}

Result<HistoryLines> receive_history(std::uint64_t size, const ReceiveSome& receive,
                                     ByteBuffer spare) {
  HistoryWindow window(std::move(spare));
  const auto receive_block = [&](std::uint64_t count) -> Result<void> {
    while (count != 0) {
      const auto limit = static_cast<std::size_t>(std::min<std::uint64_t>(count, kHistoryChunk));
      auto received = receive(window.next_chunk(limit, count));
      if (!received) return fail(received.error());
      window.commit(*received);
      count -= *received;
    }
    return {};
  };
  if (auto text = receive_block(size); !text) return fail(text.error());
  window.end_text();
  // The catch-up read: one byte for each NUL that the text began with, once.
  if (auto extra = receive_block(window.leading_nuls()); !extra) return fail(extra.error());
  return window.take_lines();
}

}  // namespace natter
