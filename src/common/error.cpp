// Rendering of error values into the descriptions that users see.
#include "common/error.h"

#include <netdb.h>

#include <cerrno>
#include <cstring>

namespace natter {

Error Error::last_system() noexcept { return system(errno); }

std::string Error::description() const {
  switch (kind_) {
    case Kind::kFixed:
      return text_;
    case Kind::kLookup:
      return std::string("failed to lookup address information: ") + ::gai_strerror(code_);
    case Kind::kSystem:
      break;
  }
  // strerror_r, not strerror: two threads may describe errors at the same time.
  char buffer[256];
  const char* text = ::strerror_r(code_, buffer, sizeof buffer);
  return std::string(text) + " (errno " + std::to_string(code_) + ")";
}

}  // namespace natter
