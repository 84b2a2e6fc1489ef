// The server's chat history: every accepted post as one line, in memory.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace natter::server {

class HistoryStore {
 public:
  explicit HistoryStore(std::uint64_t max_bytes) : max_bytes_(max_bytes) {}

  // Whether a message of `length` bytes still fits.
  bool fits(std::uint64_t length) const noexcept;
  // Appends the message as one line (its own line feeds become blanks). False,
  // and nothing changes, when it does not fit.
  bool append(std::string_view message);

  // The history text: the messages joined by line feeds. Only ever appended to,
  // so a prefix that has been handed out never changes.
  std::string_view text() const noexcept { return text_; }
  std::uint64_t messages() const noexcept { return messages_; }

  // The number of 0x00 bytes at the start of the first `length` bytes: what a
  // client reads again after the text.
  std::uint64_t leading_nuls(std::uint64_t length) const noexcept;

 private:
  std::uint64_t max_bytes_;
  std::string text_;
  std::uint64_t messages_ = 0;
};

}  // namespace natter::server
