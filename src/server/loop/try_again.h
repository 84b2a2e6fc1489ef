// A socket or pipe call that would block or was interrupted: the loop comes
// back to it at the next readiness, so neither is an error.
//
// Thread rules: none.
#pragma once

#include <cerrno>

namespace natter::server {

inline bool try_again(int code) noexcept {
  return code == EAGAIN || code == EWOULDBLOCK || code == EINTR;
}

}  // namespace natter::server
