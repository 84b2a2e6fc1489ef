// natter on pipes, its output read and dropped by a thread.
#include "support/drained_watcher.h"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <string_view>
#include <vector>

// Spawns the program with its input and its output on two pipes, then hands the output's read end
// to a thread running drain, which closes it when done. That thread updates the atomics and, under
// mutex_, the tail. Teardown goes in order: close the input, reap the child, join the reader,
// whose loop ends once no writer is left.
extern char** environ;

namespace natter::testing {
namespace {

constexpr std::size_t kTail = 4096;
constexpr std::string_view kClosed = "Connection closed\n";

}  // namespace

DrainedWatcher::DrainedWatcher(const std::string& natter, const std::string& endpoint) {
  int in[2];
  int out[2];
  // Close-on-exec keeps the child from inheriting input_, which would stop it from ever seeing end
  // of input; the dup2 copies on 0, 1 and 2 stay open.
  if (::pipe2(in, O_CLOEXEC) != 0) return;
  if (::pipe2(out, O_CLOEXEC) != 0) {
    ::close(in[0]);
    ::close(in[1]);
    return;
  }
  posix_spawn_file_actions_t actions;
  ::posix_spawn_file_actions_init(&actions);
  ::posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  ::posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  ::posix_spawn_file_actions_adddup2(&actions, out[1], 2);
  std::vector<char*> argv{const_cast<char*>(natter.c_str()), nullptr};
  pid_t pid = -1;
  // On failure pid_ stays -1, so started() is false and the destructor waits for no child.
  if (::posix_spawn(&pid, natter.c_str(), &actions, nullptr, argv.data(), environ) == 0) pid_ = pid;
  ::posix_spawn_file_actions_destroy(&actions);
  ::close(in[0]);
  ::close(out[1]);
  input_ = in[1];
  const std::string typed = endpoint + "\n";
  (void)!::write(input_, typed.data(), typed.size());
  reader_ = std::thread([this, fd = out[0]] { drain(fd); });
}

DrainedWatcher::~DrainedWatcher() {
  if (input_ >= 0) ::close(input_);
  if (pid_ > 0) {
    int status = 0;
    bool ended = false;
    for (int i = 0; i < 500 && !ended; ++i) {
      ended = ::waitpid(pid_, &status, WNOHANG) == pid_;
      if (!ended) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (!ended) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, &status, 0);
    }
  }
  if (reader_.joinable()) reader_.join();  // the pipe's writer has gone
}

std::string DrainedWatcher::tail() const {
  const std::lock_guard lock(mutex_);
  return tail_;
}

void DrainedWatcher::drain(int fd) {
  std::vector<char> buffer(std::size_t{1} << 20);
  for (;;) {
    const ssize_t n = ::read(fd, buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    bytes_ += static_cast<std::uint64_t>(n);
    const std::lock_guard lock(mutex_);
    tail_.append(buffer.data(), static_cast<std::size_t>(n));
    // Searched after the append and before the trim, so a phrase split between two reads is still
    // found.
    if (tail_.find(kClosed) != std::string::npos) closed_ = true;
    // Trimming only past 8192 bytes, down to the last 4096, spares an erase on every small read.
    if (tail_.size() > 2 * kTail) tail_.erase(0, tail_.size() - kTail);
  }
  ::close(fd);
}

}  // namespace natter::testing
