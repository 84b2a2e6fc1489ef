// Counting this process's open descriptors, to show that nothing leaks.
#pragma once

#include <dirent.h>

#include <cstddef>

namespace natter::testing {

inline std::size_t open_descriptor_count() {
  std::size_t count = 0;
  if (DIR* dir = ::opendir("/proc/self/fd")) {
    while (::readdir(dir) != nullptr) ++count;
    ::closedir(dir);
  }
  return count;
}

}  // namespace natter::testing
