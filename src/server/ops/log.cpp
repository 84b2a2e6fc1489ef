// The rate-limited log and its writer thread.
#include "server/ops/log.h"

#include <poll.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <optional>
#include <string_view>

#include "common/number.h"
#include "server/ops/tunables.h"

namespace natter::server {
// Lines pass from line(), which appends them to a bounded buffer under one mutex, to write_loop(),
// which takes the whole buffer on a thread of its own and writes it with the mutex released. The
// window that limits a cause is closed through summarise(), by the next line of that cause or by
// the writer, whichever comes first once its second is over. The constructor starts the writer;
// the destructor sets stop and waits a bounded time for done. Log and thread each hold the shared
// state, so either may end first.
Log::Log(int fd) : passing_(std::make_shared<Shared>(fd)) {
  {
    const std::lock_guard lock(passing_->mutex);
    passing_->buffer.reserve(kBufferBytes);
  }
  // The writer takes no signals: SIGTERM and the like are for the main loop.
  sigset_t all;
  sigset_t was;
  // A new thread inherits its creator's mask, so everything is blocked just around the creation
  // and the caller's own mask is put back after it.
  sigfillset(&all);
  ::pthread_sigmask(SIG_SETMASK, &all, &was);
  writer_ = std::thread([shared = passing_] { shared->write_loop(); });
  ::pthread_sigmask(SIG_SETMASK, &was, nullptr);
}

Log::~Log() {
  std::unique_lock lock(passing_->mutex);
  passing_->stop = true;
  passing_->wake.notify_all();
  // The wait gives up the mutex, which the writer needs to take the last lines and set done; the
  // wake-ups after single batches do not end it.
  const bool finished = passing_->idle.wait_for(
      lock, kLastWords, [&]() NATTER_NO_THREAD_ANALYSIS { return passing_->done; });
  lock.unlock();
  if (finished) {
    writer_.join();
  } else {
    writer_.detach();  // stuck in a write: it holds what it needs
  }
}

void Log::stamp_times(int fd) {
  bool journal = false;
  if (const char* stream = std::getenv("JOURNAL_STREAM")) {
    // "DEVICE:INODE" of the journal's end of standard error.
    const std::string_view text(stream);
    const auto colon = text.find(':');
    const auto device = parse_number(text.substr(0, colon));
    const auto inode =
        colon == std::string_view::npos ? std::nullopt : parse_number(text.substr(colon + 1));
    // The variable is also inherited by a process whose standard error was redirected since, so
    // only a match of device and inode shows that `fd` is the journal. Without a colon there is no
    // inode, and lines are stamped.
    struct stat held {};
    journal = device && inode && ::fstat(fd, &held) == 0 && held.st_dev == *device &&
              held.st_ino == *inode;
  }
  const std::lock_guard lock(passing_->mutex);
  passing_->stamped = !journal;
}

std::string Log::Shared::prefix() const {
  if (!stamped) return "natter-server: ";
  const auto now = std::chrono::system_clock::now();
  const std::time_t seconds = std::chrono::system_clock::to_time_t(now);
  const auto millis =
      std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
  std::tm utc{};
  (void)::gmtime_r(&seconds, &utc);
  char text[64];
  const std::size_t length = std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &utc);
  (void)std::snprintf(text + length, sizeof text - length,
                      ".%03dZ natter-server: ", static_cast<int>(millis));
  return text;
}

std::pair<std::uint64_t, std::uint64_t> Log::counts() const {
  const std::lock_guard lock(passing_->mutex);
  return {passing_->suppressed_total, passing_->dropped_total};
}

void Log::line(Cause cause, std::string_view text) {
  Shared& shared = *passing_;
  const std::lock_guard lock(shared.mutex);
  const auto now = Clock::now();
  Window& window = shared.windows[static_cast<std::size_t>(cause)];
  if (cause != Cause::kStatus) {
    // This comes before the new line, so a summary stands ahead of it. Of 12 lines within one
    // second, 5 are written and 7 counted; the next line after that second first adds "and 7 more
    // like it".
    if (now - window.start >= std::chrono::seconds(1)) shared.summarise(window, now);
    if (window.written >= kBurst) {
      // The first line held back wakes the writer, which then sums up.
      ++shared.suppressed_total;
      if (window.suppressed++ == 0) shared.wake.notify_one();
      return;
    }
    ++window.written;
  }
  std::string out;
  out.reserve(text.size() + 16);
  out += shared.prefix();
  out += text;
  out += '\n';
  shared.append(out);
  shared.wake.notify_one();
}

void Log::Shared::summarise(Window& window, Clock::time_point now) {
  if (window.suppressed != 0) {
    append(prefix() + "and " + std::to_string(window.suppressed) +
           " more like it in the last second\n");
  }
  window.suppressed = 0;
  window.written = 0;
  window.start = now;
}

void Log::Shared::append(std::string_view text) {
  // A line goes in whole or not at all. `dropped` starts again once reported, while
  // `dropped_total` keeps growing for counts().
  if (buffer.size() + text.size() > kBufferBytes) {
    ++dropped;
    ++dropped_total;
    return;
  }
  buffer += text;
}

void Log::Shared::write_loop() {
  std::string out;
  std::unique_lock lock(mutex);
  for (;;) {
    const auto held_back = [&]() NATTER_NO_THREAD_ANALYSIS {
      for (const Window& window : windows)
        if (window.suppressed != 0) return true;
      return false;
    };
    const auto work = [&]() NATTER_NO_THREAD_ANALYSIS {
      return stop || !buffer.empty() || dropped != 0;
    };
    // Only lines held back call for a look at the clock; else sleep until woken.
    if (held_back()) {
      // The tick ends this wait even with nothing to write, so held-back lines are summed up
      // although their cause logs nothing more.
      wake.wait_for(lock, kSummaryTick, work);
    } else {
      wake.wait(lock, [&]() NATTER_NO_THREAD_ANALYSIS { return work() || held_back(); });
    }
    const auto now = Clock::now();
    if (held_back()) {
      for (Window& window : windows)
        if (window.suppressed != 0 && now - window.start >= std::chrono::seconds(1))
          summarise(window, now);
    }
    if (dropped != 0) {
      const std::string note = prefix() + std::to_string(dropped) + " lines dropped\n";
      // When the note does not fit, `dropped` stays set: the buffer is then written first, and the
      // next round has room for the note.
      if (buffer.size() + note.size() <= kBufferBytes) {
        buffer += note;
        dropped = 0;
      }
    }
    // Stopping waits for an empty buffer, so lines added before `stop` still get their write.
    if (buffer.empty() && stop) break;
    if (buffer.empty()) continue;
    // Swapping costs no copy and leaves loggers an empty buffer to fill during the write.
    out.swap(buffer);
    writing = true;
    lock.unlock();
    // Blocking writes, on this thread alone.
    std::size_t at = 0;
    while (at < out.size()) {
      const ssize_t n = ::write(fd, out.data() + at, out.size() - at);
      if (n > 0) {
        at += static_cast<std::size_t>(n);
      } else if (n < 0 && errno == EINTR) {
        continue;
      } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        // Someone made the descriptor non-blocking: wait here for room.
        pollfd room{fd, POLLOUT, 0};
        (void)::poll(&room, 1, 100);
      } else {
        break;  // nobody can read the log any more (a closed pipe, a full disk)
      }
    }
    out.clear();
    lock.lock();
    writing = false;
    idle.notify_all();
  }
  done = true;
  idle.notify_all();
}

}  // namespace natter::server
