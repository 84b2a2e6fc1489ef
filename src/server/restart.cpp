// Handing the sockets and the history file to the program that follows.
#include "server/restart.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <charconv>
#include <cstdlib>
#include <string_view>

namespace natter::server {
namespace {

constexpr const char* kHistoryFd = "NATTER_HISTORY_FD";

}  // namespace

std::string program_path(const char* argv0) {
  const std::string_view name = argv0 != nullptr ? argv0 : "";
  if (name.find('/') != std::string_view::npos) {
    if (name.front() == '/') return std::string(name);
    char here[4096];
    if (::getcwd(here, sizeof here) == nullptr) return std::string(name);
    return std::string(here) + "/" + std::string(name);
  }
  // Found through PATH, as the shell found it.
  const char* path = std::getenv("PATH");
  std::string_view rest = path != nullptr ? path : "/usr/bin:/bin";
  while (!rest.empty()) {
    const auto colon = rest.find(':');
    const std::string_view dir = rest.substr(0, colon);
    rest = colon == std::string_view::npos ? std::string_view() : rest.substr(colon + 1);
    const std::string candidate = std::string(dir.empty() ? "." : dir) + "/" + std::string(name);
    if (::access(candidate.c_str(), X_OK) == 0) return program_path(candidate.c_str());
  }
  return std::string(name);
}

Error exec_in_place(const std::string& path, char** argv, Handover handover) {
  // Park every descriptor high, then give each its number: 3, 4, ... for the
  // listeners, the next for the history file. dup2 leaves the copies open
  // across exec; the originals and the parked copies close.
  const std::size_t listeners = handover.listeners.size();
  const bool history = static_cast<bool>(handover.history);
  std::vector<UniqueFd> parked;
  parked.reserve(listeners + 1);
  // Parked above every number handed out, so that no dup2 closes one.
  const auto parking = static_cast<int>(4 + listeners);
  for (const UniqueFd& fd : handover.listeners)
    parked.emplace_back(::fcntl(fd.get(), F_DUPFD_CLOEXEC, parking));
  if (history) parked.emplace_back(::fcntl(handover.history.get(), F_DUPFD_CLOEXEC, parking));
  handover = {};
  int next = 3;
  for (const UniqueFd& fd : parked) {
    if (!fd) return Error::fixed("cannot keep the descriptors to hand over");
    if (::dup2(fd.get(), next) != next) return Error::last_system();
    ++next;
  }
  parked.clear();
  ::setenv("LISTEN_FDS", std::to_string(listeners).c_str(), 1);
  ::setenv("LISTEN_PID", std::to_string(::getpid()).c_str(), 1);
  ::unsetenv("LISTEN_FDNAMES");
  if (history) {
    ::setenv(kHistoryFd, std::to_string(3 + listeners).c_str(), 1);
  } else {
    ::unsetenv(kHistoryFd);
  }
  ::execv(path.c_str(), argv);
  return Error::last_system();
}

UniqueFd inherited_history(const std::string& path) {
  const char* text = std::getenv(kHistoryFd);
  if (text == nullptr) return {};
  int fd = -1;
  const std::string_view digits(text);
  const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), fd);
  ::unsetenv(kHistoryFd);
  if (error != std::errc() || end != digits.data() + digits.size() || fd < 3) return {};
  UniqueFd file(fd);
  struct stat held {};
  struct stat at_path {};
  if (::fstat(fd, &held) != 0 || ::lstat(path.c_str(), &at_path) != 0 ||
      held.st_dev != at_path.st_dev || held.st_ino != at_path.st_ino)
    return {};
  (void)::fcntl(fd, F_SETFD, FD_CLOEXEC);
  return file;
}

}  // namespace natter::server
