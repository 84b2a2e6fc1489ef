// Counting a process's open descriptors, to show that nothing leaks or
// stays held.
#pragma once

#include <dirent.h>
#include <sys/types.h>

#include <cstddef>
#include <string>

namespace natter::testing {

// The entries of /proc/PID/fd ("." and ".." among them, which stay the same).
inline std::size_t open_descriptor_count(const std::string& pid = "self") {
  std::size_t count = 0;
  if (DIR* dir = ::opendir(("/proc/" + pid + "/fd").c_str())) {
    while (::readdir(dir) != nullptr) ++count;
    ::closedir(dir);
  }
  return count;
}
inline std::size_t open_descriptor_count(pid_t pid) {
  return open_descriptor_count(std::to_string(pid));
}

}  // namespace natter::testing
