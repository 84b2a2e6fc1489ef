// Writing a whole buffer to a descriptor that blocks (a file, a memfd):
// short writes and signals are gone on from, any other failure is the error.
//
// Thread rules: none.
#pragma once

#include <unistd.h>

#include <cerrno>
#include <string_view>

#include "common/error.h"

namespace natter {

inline Result<void> write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(Error::last_system());
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

}  // namespace natter
