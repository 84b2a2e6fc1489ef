// natter-server's log on standard error. Writing can never stop the server:
// the loops only hand lines to a buffer, and a thread of the log's own writes
// them, so a terminal held by Ctrl-S, a full pipe or a stalled disk holds up
// that thread alone. What does not fit in the bounded buffer meanwhile is
// counted and reported as one line. Lines of one cause past a few a second
// are counted, not written, and summed up once the second is over. Message
// text never comes here.
//
// Thread rules: line() may be called from any thread; one lock guards the
// buffer and the windows, and nothing is written under it.
#pragma once

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

#include "common/thread_annotations.h"
#include "server/loop/clock.h"

namespace natter::server {

enum class Cause : std::uint8_t {
  kStatus,      // start, stop, recovery: never limited
  kNotAllowed,  // a peer outside the allowed networks
  kStalled,     // no progress, too slow
  kProtocol,    // a request the protocol does not have
  kPost,        // a post refused
  kRate,        // a sender's posts slowed by the rate, and no longer
  kEvicted,     // closed unserved when descriptors ran out
  kSystem,      // a failing system call
  kCount
};

class Log {
 public:
  // At most this many lines of one cause are written in one second.
  static constexpr unsigned kBurst = 5;
  // What waits for the writer at most: a pipe's worth, so that a log that
  // nobody reads costs the server a bounded buffer, and lines past it are
  // counted and dropped, never waited for.
  static constexpr std::size_t kBufferBytes = std::size_t{64} * 1024;

  // Writes to `fd` (standard error), which must outlive the log.
  explicit Log(int fd);
  // Writes what is left, waiting a moment at most: a writer that is stuck
  // is left behind, and ends with the process.
  ~Log() NATTER_NO_THREAD_ANALYSIS;
  Log(const Log&) = delete;
  Log& operator=(const Log&) = delete;

  // Adds "natter-server: " and a line feed, and the time before them once
  // stamp_times() was called.
  void line(Cause cause, std::string_view text);
  // Each line from now on begins with its time (UTC, ISO 8601, to the
  // millisecond), unless `fd` is the journal's stream (JOURNAL_STREAM names
  // it), which stamps lines itself. Wrong arguments and a start that fails
  // are told before, as any command tells them.
  void stamp_times(int fd);
  // Lines held back by the rate limit and lines dropped, since the start.
  std::pair<std::uint64_t, std::uint64_t> counts() const;

 private:
  struct Window {
    Clock::time_point start{};
    unsigned written = 0;
    std::uint64_t suppressed = 0;
  };
  // What the writer thread shares with the loggers; the thread keeps it
  // alive, so that a writer left behind by the destructor reads nothing freed.
  struct Shared {
    explicit Shared(int fd) : fd(fd) {}
    void summarise(Window& window, Clock::time_point now) NATTER_REQUIRES(mutex);
    void append(std::string_view text) NATTER_REQUIRES(mutex);
    void write_loop() NATTER_NO_THREAD_ANALYSIS;

    // "natter-server: ", after the time when lines are stamped.
    std::string prefix() const NATTER_REQUIRES(mutex);

    const int fd;
    std::mutex mutex;
    bool stamped NATTER_GUARDED_BY(mutex) = false;
    std::condition_variable wake;
    std::condition_variable idle;
    std::string buffer NATTER_GUARDED_BY(mutex);
    std::uint64_t dropped NATTER_GUARDED_BY(mutex) = 0;
    std::uint64_t suppressed_total NATTER_GUARDED_BY(mutex) = 0;
    std::uint64_t dropped_total NATTER_GUARDED_BY(mutex) = 0;
    bool stop NATTER_GUARDED_BY(mutex) = false;
    bool done NATTER_GUARDED_BY(mutex) = false;
    bool writing NATTER_GUARDED_BY(mutex) = false;  // a batch is out of the buffer, being written
    std::array<Window, static_cast<std::size_t>(Cause::kCount)> windows NATTER_GUARDED_BY(mutex){};
  };

  std::shared_ptr<Shared> passing_;
  std::thread writer_;
};

}  // namespace natter::server
