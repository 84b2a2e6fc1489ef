// The non-blocking, rate-limited log.
#include "server/log.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <cerrno>

namespace natter::server {

// Each line is built and buffered under one mutex, then pushed to the descriptor as far as it will
// go at once. line() applies the limit per cause, append() stores a text or counts it as dropped,
// and write_out() drains the buffer; what is left waits for the next line() or flush(). The
// private helpers take no lock themselves, so their caller must hold the mutex.
Log::Log(int fd) : fd_(fd) {
  struct stat info {};
  if (::fstat(fd, &info) != 0) return;
  if (S_ISSOCK(info.st_mode)) {
    socket_ = true;  // send() with MSG_DONTWAIT needs no flag on the descriptor
  } else if (S_ISFIFO(info.st_mode)) {
    const std::string path = "/proc/self/fd/" + std::to_string(fd);
    own_.reset(::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC));
    if (own_) fd_ = own_.get();
  }
  // Terminals and files take a write at once; they stay as they are, since
  // changing their flags would change them for the shell that started us too.
  buffer_.reserve(kBufferBytes);
}

void Log::line(Cause cause, std::string_view text) {
  const std::lock_guard lock(mutex_);
  const auto now = Clock::now();
  Window& window = windows_[static_cast<std::size_t>(cause)];
  if (cause != Cause::kStatus) {
    if (now - window.start >= std::chrono::seconds(1)) {
      summarise(window, now);
      window.start = now;
    }
    // With 12 lines of one cause in a window, 5 are written and 7 counted; the 7 are reported when
    // the window is over.
    if (window.written >= kBurst) {
      ++window.suppressed;
      return;
    }
    ++window.written;
  }
  std::string out;
  out.reserve(text.size() + 16);
  out += "natter-server: ";
  out += text;
  out += '\n';
  append(out);
  write_out();
}

void Log::summarise(Window& window, Clock::time_point now) {
  if (window.suppressed != 0) {
    append("natter-server: and " + std::to_string(window.suppressed) +
           " more like it in the last second\n");
  }
  window.suppressed = 0;
  window.written = 0;
  window.start = now;
}

void Log::append(std::string_view text) {
  // A text goes in whole or not at all, so no line is cut: with 65,000 bytes waiting, one of 600
  // would pass 65,536 and is dropped.
  if (buffer_.size() + text.size() > kBufferBytes) {
    ++dropped_;
    return;
  }
  buffer_ += text;
}

void Log::flush() {
  const std::lock_guard lock(mutex_);
  const auto now = Clock::now();
  for (Window& window : windows_) {
    if (window.suppressed != 0 && now - window.start >= std::chrono::seconds(1))
      summarise(window, now);
  }
  write_out();
}

bool Log::pending() const noexcept {
  const std::lock_guard lock(mutex_);
  return pending_locked();
}

bool Log::pending_locked() const noexcept {
  if (!buffer_.empty() || dropped_ != 0) return true;
  for (const Window& window : windows_)
    if (window.suppressed != 0) return true;
  return false;
}

void Log::write_out() {
  if (dropped_ != 0) {
    const std::string note = "natter-server: " + std::to_string(dropped_) + " lines dropped\n";
    // The note bypasses append(), which would count the note itself as dropped. Until it fits, the
    // count is kept.
    if (buffer_.size() + note.size() <= kBufferBytes) {
      buffer_ += note;
      dropped_ = 0;
    }
  }
  std::size_t done = 0;
  while (done < buffer_.size()) {
    const char* data = buffer_.data() + done;
    const std::size_t length = buffer_.size() - done;
    const ssize_t n = socket_ ? ::send(fd_, data, length, MSG_DONTWAIT | MSG_NOSIGNAL)
                              : ::write(fd_, data, length);
    if (n > 0) {
      done += static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    // Keeping the bytes after a lasting error would leave pending() true for good.
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
      // Nobody can read the log any more (a closed pipe, a full disk): forget it.
      done = buffer_.size();
    }
    break;
  }
  // After a partial write only the bytes taken go, so the next call resumes mid-line.
  buffer_.erase(0, done);
}

}  // namespace natter::server
