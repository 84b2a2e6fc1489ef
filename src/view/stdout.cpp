// The standard-output lock and the write loop under it.
#include "view/stdout.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <string>

namespace natter {

std::mutex& stdout_lock() noexcept {
  // The process ends with _exit while the receiver may hold it, so it is
  // never destroyed under a running thread.
  static std::mutex lock;
  return lock;
}

Result<void> write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n > 0) {
      bytes.remove_prefix(static_cast<std::size_t>(n));
      continue;
    }
    if (n == 0) return fail(Error::fixed("failed to write whole buffer"));
    if (errno == EINTR) continue;
    // A descriptor inherited in non-blocking mode: wait until it takes more.
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      pollfd pfd{fd, POLLOUT, 0};
      if (::poll(&pfd, 1, -1) >= 0 || errno == EINTR) continue;
    }
    return fail(Error::last_system());
  }
  return {};
}

void write_diagnostic(std::string_view message, const Error& error) {
  std::string line(message);
  line += ": ";
  line += error.description();
  line += '\n';
  // Nothing useful can be done if standard error itself is gone.
  (void)write_all(STDERR_FILENO, line);
}

}  // namespace natter
