// natter-server's log on standard error. Writing can never stop the server: a
// line is written without blocking, what cannot be written yet waits in a
// bounded buffer, and lines past that are counted and reported as one line.
// Lines of one cause past a few a second are counted, not written, and summed
// up once the second is over. Message text never comes here.
//
// Thread rules: every member may be called from any thread; one lock guards
// the buffer, and the writes never block.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>

#include "common/fd.h"

namespace natter::server {

enum class Cause : std::uint8_t {
  kStatus,      // start, stop, recovery: never limited
  kNotAllowed,  // a peer outside the allowed networks
  kStalled,     // no progress, too slow
  kProtocol,    // a request the protocol does not have
  kPost,        // a post refused
  kEvicted,     // closed unserved when descriptors ran out
  kSystem,      // a failing system call
  kCount
};

class Log {
 public:
  using Clock = std::chrono::steady_clock;
  // At most this many lines of one cause are written in one second.
  static constexpr unsigned kBurst = 5;
  static constexpr std::size_t kBufferBytes = std::size_t{64} * 1024;

  // Writes to `fd` (standard error). A pipe is reopened on a file description
  // of its own, so that making it non-blocking affects nobody else.
  explicit Log(int fd);
  Log(const Log&) = delete;
  Log& operator=(const Log&) = delete;

  // Adds "natter-server: " and a line feed.
  void line(Cause cause, std::string_view text);
  // Writes what has waited, and the summaries of seconds that are over.
  void flush();
  // Whether anything waits to be written, so the loop should call flush() soon.
  bool pending() const noexcept;

 private:
  struct Window {
    Clock::time_point start{};
    unsigned written = 0;
    std::uint64_t suppressed = 0;
  };
  void summarise(Window& window, Clock::time_point now);
  bool pending_locked() const noexcept;
  void append(std::string_view text);
  void write_out();

  mutable std::mutex mutex_;
  int fd_;
  UniqueFd own_;  // the reopened pipe, when there is one
  bool socket_ = false;
  std::string buffer_;
  std::uint64_t dropped_ = 0;
  std::array<Window, static_cast<std::size_t>(Cause::kCount)> windows_{};
};

}  // namespace natter::server
