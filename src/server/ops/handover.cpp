// Starting the program that follows, and hearing whether it serves.
#include "server/ops/handover.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string_view>
#include <utility>

#include "common/number.h"
#include "server/loop/try_again.h"

extern char** environ;

namespace natter::server {
namespace {

constexpr const char* kHistoryFd = "NATTER_HISTORY_FD";
constexpr const char* kMemoryFd = "NATTER_MEMORY_FD";
constexpr const char* kMetricsFd = "NATTER_METRICS_FD";
constexpr const char* kAdminFd = "NATTER_ADMIN_FD";
constexpr const char* kBansFd = "NATTER_BANS_FD";
constexpr const char* kReadyFd = "NATTER_READY_FD";
// What a successor writes on its ready descriptor once it serves.
constexpr char kReady = 'r';

// What this process was handed, which the successor is handed anew.
bool handed_down(std::string_view entry) {
  for (const std::string_view name :
       {"LISTEN_FDS=", "LISTEN_PID=", "LISTEN_FDNAMES=", "NATTER_HISTORY_FD=", "NATTER_MEMORY_FD=",
        "NATTER_METRICS_FD=", "NATTER_ADMIN_FD=", "NATTER_BANS_FD=", "NATTER_READY_FD=",
        "WATCHDOG_PID="}) {
    if (entry.starts_with(name)) return true;
  }
  return false;
}

// A descriptor number named by the environment variable `name`, which is
// taken out of the environment so that nothing started later sees it.
int take_fd(const char* name) {
  const char* text = std::getenv(name);
  if (text == nullptr) return -1;
  const auto fd = parse_number(text, std::numeric_limits<int>::max());
  ::unsetenv(name);
  if (!fd || *fd < 3) return -1;
  return static_cast<int>(*fd);
}

std::string describe(int status) {
  if (WIFEXITED(status)) return "exited with status " + std::to_string(WEXITSTATUS(status));
  if (WIFSIGNALED(status)) {
    const char* name = ::strsignal(WTERMSIG(status));
    return "was killed by signal " + std::to_string(WTERMSIG(status)) +
           (name != nullptr ? std::string(" (") + name + ")" : std::string());
  }
  return "ended";
}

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

Result<Successor> Successor::start(const Program& program, const Handover& handover) {
  if (program.path.empty() || program.argv == nullptr)
    return fail(Error::fixed("no program to run"));
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC | O_NONBLOCK) != 0) return fail(Error::last_system());
  UniqueFd ready(ends[0]);
  const UniqueFd told(ends[1]);

  // The child's descriptors, from 3 on: the listeners, the history, and
  // last the ready descriptor.
  std::vector<int> sources(handover.listeners);
  if (handover.history >= 0) sources.push_back(handover.history);
  if (handover.memory >= 0) sources.push_back(handover.memory);
  if (handover.metrics >= 0) sources.push_back(handover.metrics);
  if (handover.admin >= 0) sources.push_back(handover.admin);
  if (handover.bans >= 0) sources.push_back(handover.bans);
  sources.push_back(told.get());
  constexpr int kFirst = 3;
  int next = kFirst + static_cast<int>(handover.listeners.size());
  std::vector<std::string> environment;
  for (char** entry = environ; *entry != nullptr; ++entry)
    if (!handed_down(*entry)) environment.emplace_back(*entry);
  environment.push_back("LISTEN_FDS=" + std::to_string(handover.listeners.size()));
  if (handover.history >= 0)
    environment.push_back(std::string(kHistoryFd) + "=" + std::to_string(next++));
  if (handover.memory >= 0)
    environment.push_back(std::string(kMemoryFd) + "=" + std::to_string(next++));
  if (handover.metrics >= 0)
    environment.push_back(std::string(kMetricsFd) + "=" + std::to_string(next++));
  if (handover.admin >= 0)
    environment.push_back(std::string(kAdminFd) + "=" + std::to_string(next++));
  if (handover.bans >= 0)
    environment.push_back(std::string(kBansFd) + "=" + std::to_string(next++));
  environment.push_back(std::string(kReadyFd) + "=" + std::to_string(next++));
  std::vector<char*> envp;
  envp.reserve(environment.size() + 1);
  for (std::string& entry : environment) envp.push_back(entry.data());
  envp.push_back(nullptr);

  // Each descriptor is parked above every number handed out, then given its
  // number, so that no dup2 closes another that is still to be handed on;
  // the child's copies above them all close.
  int parking = next;
  for (const int fd : sources) parking = std::max(parking, fd + 1);
  posix_spawn_file_actions_t actions;
  if (const int code = ::posix_spawn_file_actions_init(&actions); code != 0)
    return fail(Error::system(code));
  int code = 0;
  for (std::size_t i = 0; i < sources.size() && code == 0; ++i)
    code = ::posix_spawn_file_actions_adddup2(&actions, sources[i], parking + static_cast<int>(i));
  for (std::size_t i = 0; i < sources.size() && code == 0; ++i) {
    code = ::posix_spawn_file_actions_adddup2(&actions, parking + static_cast<int>(i),
                                              kFirst + static_cast<int>(i));
  }
  if (code == 0) code = ::posix_spawn_file_actions_addclosefrom_np(&actions, next);
  // This process blocks the stop signals for its signalfd and ignores
  // SIGPIPE; the new program starts as any program does.
  posix_spawnattr_t attributes;
  if (code == 0) code = ::posix_spawnattr_init(&attributes);
  sigset_t none;
  sigset_t plain;
  sigemptyset(&none);
  sigemptyset(&plain);
  sigaddset(&plain, SIGPIPE);
  sigaddset(&plain, SIGXFSZ);
  if (code == 0) code = ::posix_spawnattr_setsigmask(&attributes, &none);
  if (code == 0) code = ::posix_spawnattr_setsigdefault(&attributes, &plain);
  if (code == 0)
    code = ::posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  pid_t pid = -1;
  // The child runs until its exec in this process's memory, and this call
  // returns once it has execed or failed to.
  if (code == 0)
    code =
        ::posix_spawn(&pid, program.path.c_str(), &actions, &attributes, program.argv, envp.data());
  (void)::posix_spawnattr_destroy(&attributes);
  (void)::posix_spawn_file_actions_destroy(&actions);
  if (code != 0) return fail(Error::system(code));
  // Readable once the child has ended, so that it is reaped when it can be,
  // never waited for.
  UniqueFd exited(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
  if (!exited) {
    const Error error = Error::last_system();
    (void)::kill(pid, SIGKILL);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return fail(error);
  }
  return Successor(pid, std::move(ready), std::move(exited));
}

Successor::Successor(Successor&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      ready_(std::move(other.ready_)),
      exited_(std::move(other.exited_)) {}

Successor::~Successor() { (void)kill_and_reap(); }

std::expected<bool, std::string> Successor::hear() {
  if (pid_ < 0) return true;
  if (!closed_) {
    char said[1];
    const ssize_t n = ::read(ready_.get(), said, sizeof said);
    if (n < 0 && try_again(errno)) return false;
    if (n >= 1 && said[0] == kReady) {
      pid_ = -1;  // it serves: this process no longer answers for it
      ready_.reset();
      exited_.reset();
      return true;
    }
    // It closed the descriptor, most likely by ending: the end is heard on
    // exited_, and the caller stops watching this one (ready_closed()).
    closed_ = true;
  }
  int status = 0;
  const pid_t got = ::waitpid(pid_, &status, WNOHANG);
  if (got == 0) return false;  // not ended yet: exited_ says when
  pid_ = -1;
  return std::unexpected("ended before it was ready: " +
                         (got > 0 ? describe(status) : std::string("ended")));
}

std::string Successor::abandon(const std::string& why) { return why + ": " + kill_and_reap(); }

// SIGKILL ends it at once, so the wait for its status is no longer than
// the kernel takes to tear a process down.
std::string Successor::kill_and_reap() {
  if (pid_ < 0) return "ended";
  const pid_t pid = std::exchange(pid_, -1);
  (void)::kill(pid, SIGKILL);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return "ended";
  }
  return WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL ? "stopped" : describe(status);
}

bool started_by_reload() { return std::getenv(kReadyFd) != nullptr; }

bool tell_predecessor_ready() {
  const int fd = take_fd(kReadyFd);
  if (fd < 0) return false;
  (void)!::write(fd, &kReady, 1);
  ::close(fd);
  return true;
}

HandedHistory handed_history(const std::string& path) {
  const char* text = std::getenv(kHistoryFd);
  if (text == nullptr) return {};
  const auto fd = parse_number(text, std::numeric_limits<int>::max());
  struct stat held {};
  struct stat at_path {};
  const bool same = fd && !path.empty() && ::fstat(static_cast<int>(*fd), &held) == 0 &&
                    ::lstat(path.c_str(), &at_path) == 0 && held.st_dev == at_path.st_dev &&
                    held.st_ino == at_path.st_ino;
  return {true, same};
}

UniqueFd take_handed_history(const std::string& path) {
  UniqueFd file(take_fd(kHistoryFd));
  if (!file) return {};
  struct stat held {};
  struct stat at_path {};
  if (::fstat(file.get(), &held) != 0 || ::lstat(path.c_str(), &at_path) != 0 ||
      held.st_dev != at_path.st_dev || held.st_ino != at_path.st_ino)
    return {};
  (void)::fcntl(file.get(), F_SETFD, FD_CLOEXEC);
  return file;
}

UniqueFd take_handed_metrics() {
  UniqueFd listener(take_fd(kMetricsFd));
  if (listener) (void)::fcntl(listener.get(), F_SETFD, FD_CLOEXEC);
  return listener;
}

UniqueFd take_handed_admin() {
  UniqueFd listener(take_fd(kAdminFd));
  if (listener) (void)::fcntl(listener.get(), F_SETFD, FD_CLOEXEC);
  return listener;
}

std::string take_handed_bans() {
  const UniqueFd file(take_fd(kBansFd));
  std::string text;
  if (!file) return text;
  char buffer[4096];
  for (std::uint64_t offset = 0;;) {
    const ssize_t n = ::pread(file.get(), buffer, sizeof buffer, static_cast<off_t>(offset));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    text.append(buffer, static_cast<std::size_t>(n));
    offset += static_cast<std::uint64_t>(n);
  }
  return text;
}

HandedText::HandedText(HandedText&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)),
      mapped_(std::exchange(other.mapped_, 0)),
      size_(std::exchange(other.size_, 0)) {}

HandedText::~HandedText() {
  if (mapped_ != 0) ::munmap(const_cast<char*>(data_), mapped_);
}

HandedText take_handed_memory() {
  const UniqueFd file(take_fd(kMemoryFd));
  if (!file) return {};
  struct stat held {};
  if (::fstat(file.get(), &held) != 0 || held.st_size <= 0) return {};
  const auto mapped = static_cast<std::size_t>(held.st_size);
  void* data = ::mmap(nullptr, mapped, PROT_READ, MAP_PRIVATE | MAP_POPULATE, file.get(), 0);
  if (data == MAP_FAILED) return {};
  const auto* text = static_cast<const char*>(data);
  // Only whole lines were written; anything after the last line feed is not one.
  const void* last = ::memrchr(text, '\n', mapped);
  const std::size_t size = last == nullptr ? 0 : static_cast<const char*>(last) - text + 1;
  return {text, mapped, size};
}

}  // namespace natter::server
