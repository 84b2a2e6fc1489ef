// Process preparation and the three ways the main thread ends the process.
#include "main/process.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>

#include "view/stdout.h"

namespace natter {

void prepare_process() noexcept {
  for (int fd = 0; fd <= 2; ++fd) {
    if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    // open() takes the lowest free number, which is `fd` itself.
    const int opened = ::open("/dev/null", O_RDWR);
    if (opened != fd) std::abort();
  }
  if (std::signal(SIGPIPE, SIG_IGN) == SIG_ERR) std::abort();
}

void end_process(int status) noexcept {
  // Standard output is unbuffered, so there is nothing to flush, and the
  // receiver may be mid-redraw: leave without static destructors.
  ::_exit(status);
}

void fail_fatally(std::string_view message, const Error& error) noexcept {
  write_diagnostic(message, error);
  end_process(101);
}

}  // namespace natter
