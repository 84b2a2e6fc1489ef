// Child processes for end-to-end tests. Every wait is bounded; a child that
// outlives its limit is killed and reaped.
#include "support/subprocess.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <functional>

#include "common/write_all.h"

namespace natter::testing {
namespace {

using Clock = std::chrono::steady_clock;

std::vector<char*> make_argv(const std::string& path, const std::vector<std::string>& args) {
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(path.c_str()));
  for (const auto& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  return argv;
}

int decode_status(int raw) {
  if (WIFEXITED(raw)) return WEXITSTATUS(raw);
  if (WIFSIGNALED(raw)) return 128 + WTERMSIG(raw);
  return -1;
}

int remaining_ms(Clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  return left.count() < 0 ? 0 : static_cast<int>(left.count());
}

// Waits for `pid` until `deadline`, then kills it. Returns the decoded status.
int reap(pid_t pid, Clock::time_point deadline, bool& timed_out) {
  for (;;) {
    int raw = 0;
    const pid_t done = ::waitpid(pid, &raw, WNOHANG);
    if (done == pid) return decode_status(raw);
    if (done < 0 && errno != EINTR) return -1;
    if (Clock::now() >= deadline) {
      timed_out = true;
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &raw, 0);
      return decode_status(raw);
    }
    ::usleep(2000);
  }
}

// Appends what `fd` gives to `text` until `needle` is in it; false when the
// deadline passes or the other side closes first.
bool read_until(int fd, std::string& text, const std::string& needle, Clock::time_point deadline) {
  while (text.find(needle) == std::string::npos) {
    pollfd ready{fd, POLLIN, 0};
    if (::poll(&ready, 1, remaining_ms(deadline)) <= 0) return false;
    char buffer[4096];
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n <= 0) return false;
    text.append(buffer, static_cast<std::size_t>(n));
  }
  return true;
}

// Forks a child that runs `setup` (descriptors, limits; false means it cannot
// go on) and then `path` with `args`. The one fork-and-exec of this file. A
// fork, since `setup` is code of the test's (a pseudo-terminal, limits, a
// process group) that posix_spawn's attributes cannot say; the benchmarks,
// which must not fork while they measure, start theirs with posix_spawn
// (bench/bench_support.h).
pid_t spawn(const std::string& path, const std::vector<std::string>& args,
            const std::function<bool()>& setup) {
  auto argv = make_argv(path, args);
  const pid_t pid = ::fork();
  if (pid == 0) {
    if (!setup()) ::_exit(126);
    ::execv(path.c_str(), argv.data());
    ::_exit(127);
  }
  return pid;
}

// Kills a child that is still there and reaps it.
void kill_and_reap(pid_t& pid) {
  if (pid <= 0) return;
  bool timed_out = false;
  ::kill(pid, SIGKILL);
  reap(pid, Clock::now(), timed_out);
  pid = -1;
}

// Waits for `pid` up to `limit` and forgets it; its status, or -1 if it had to
// be killed.
int wait_and_forget(pid_t& pid, std::chrono::milliseconds limit) {
  bool timed_out = false;
  const int status = reap(pid, Clock::now() + limit, timed_out);
  pid = -1;
  return timed_out ? -1 : status;
}

}  // namespace

RunResult run_program(const std::string& path, const RunOptions& options) {
  int in[2], out[2], err[2];
  if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) {
    return {};
  }
  const pid_t pid = spawn(path, options.args, [&] {
    (void)::signal(SIGPIPE, SIG_DFL);
    ::dup2(in[0], 0);
    ::dup2(out[1], 1);
    ::dup2(err[1], 2);
    if (options.close_stdin) ::close(0);
    if (options.stdin_path.empty()) return true;
    const int fd = ::open(options.stdin_path.c_str(), O_RDONLY);
    return fd >= 0 && ::dup2(fd, 0) == 0;
  });
  ::close(in[0]);
  ::close(out[1]);
  ::close(err[1]);
  if (options.broken_stdout) {
    // Nothing can read the child's output any more: its writes fail with EPIPE.
    ::close(out[0]);
    out[0] = -1;
  }

  RunResult result;
  const auto deadline = Clock::now() + options.limit;
  std::size_t written = 0;
  int to_child = in[1];
  const auto may_close = [&] {
    return options.hold_stdin_until.empty() ||
           result.out.find(options.hold_stdin_until) != std::string::npos ||
           result.err.find(options.hold_stdin_until) != std::string::npos;
  };
  if (options.input.empty() && options.hold_stdin_until.empty()) {
    ::close(to_child);
    to_child = -1;
  } else {
    ::fcntl(to_child, F_SETFL, O_NONBLOCK);
  }
  while (out[0] >= 0 || err[0] >= 0) {
    const bool all_written = written == options.input.size();
    if (to_child >= 0 && all_written && may_close()) {
      ::close(to_child);
      to_child = -1;
    }
    const int writable = to_child >= 0 && !all_written ? to_child : -1;
    pollfd fds[3] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}, {writable, POLLOUT, 0}};
    const int ready = ::poll(fds, 3, remaining_ms(deadline));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) break;
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      char buffer[65536];
      const ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
      if (n > 0) {
        (i == 0 ? result.out : result.err).append(buffer, static_cast<std::size_t>(n));
      } else {
        ::close(fds[i].fd);
        (i == 0 ? out[0] : err[0]) = -1;
      }
    }
    if (to_child >= 0 && fds[2].revents != 0) {
      const ssize_t n =
          ::write(to_child, options.input.data() + written, options.input.size() - written);
      if (n > 0) written += static_cast<std::size_t>(n);
      if (n < 0) {
        ::close(to_child);
        to_child = -1;
      }
    }
  }
  for (int fd : {out[0], err[0], to_child}) {
    if (fd >= 0) ::close(fd);
  }
  result.status = reap(pid, deadline, result.timed_out);
  return result;
}

BackgroundProcess::BackgroundProcess(const std::string& path, const std::vector<std::string>& args,
                                     BackgroundOptions options) {
  // A server that hands over to a child of its own leaves it to us, not to
  // init, so that a test can stop and reap it.
  (void)::prctl(PR_SET_CHILD_SUBREAPER, 1);
  int out[2], err[2];
  if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) return;
  pid_ = spawn(path, args, [&] {
    // A process group of its own. A test stops some of its servers with
    // SIGSTOP, and the kernel sends SIGHUP to every process of a group that
    // is orphaned while one of them is stopped: shared with every other
    // test's servers, that made them reload.
    if (::setpgid(0, 0) != 0) return false;
    if (options.max_files != 0) {
      const rlimit files{options.max_files, options.max_files};
      if (::setrlimit(RLIMIT_NOFILE, &files) != 0) return false;
    }
    const int null = ::open("/dev/null", O_RDONLY);
    ::dup2(null, 0);
    ::dup2(out[1], 1);
    ::dup2(options.stderr_fd >= 0 ? options.stderr_fd : err[1], 2);
    if (options.fd3 >= 0) {
      // dup2 onto itself would keep the close-on-exec flag.
      if (options.fd3 == 3) return ::fcntl(3, F_SETFD, 0) == 0;
      if (::dup2(options.fd3, 3) != 3) return false;
    }
    return true;
  });
  ::close(out[1]);
  ::close(err[1]);
  out_fd_ = out[0];
  err_fd_ = err[0];
}

BackgroundProcess::~BackgroundProcess() {
  kill_and_reap(pid_);
  for (int fd : {out_fd_, err_fd_}) {
    if (fd >= 0) ::close(fd);
  }
}

bool BackgroundProcess::wait_for_error(const std::string& needle, std::chrono::milliseconds limit) {
  return read_until(err_fd_, err_, needle, Clock::now() + limit);
}

int BackgroundProcess::wait_exit(std::chrono::milliseconds limit) {
  return wait_and_forget(pid_, limit);
}

int BackgroundProcess::hand_to(pid_t successor, std::chrono::milliseconds limit) {
  const int status = wait_and_forget(pid_, limit);
  pid_ = successor;
  return status;
}

int BackgroundProcess::stop(int signal, std::chrono::milliseconds limit) {
  ::kill(pid_, signal);
  return wait_exit(limit);
}

PtyProcess::PtyProcess(const std::string& path, const std::vector<std::string>& args) {
  master_ = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (master_ < 0 || ::grantpt(master_) != 0 || ::unlockpt(master_) != 0) return;
  const char* slave_name = ::ptsname(master_);
  if (slave_name == nullptr) return;
  const std::string slave_path = slave_name;
  pid_ = spawn(path, args, [&] {
    ::setsid();
    const int slave = ::open(slave_path.c_str(), O_RDWR);
    if (slave < 0) return false;
    ::ioctl(slave, TIOCSCTTY, 0);
    ::dup2(slave, 0);
    ::dup2(slave, 1);
    ::dup2(slave, 2);
    if (slave > 2) ::close(slave);
    return true;
  });
}

PtyProcess::~PtyProcess() {
  kill_and_reap(pid_);
  if (master_ >= 0) ::close(master_);
}

void PtyProcess::type(const std::string& keys) { (void)write_all(master_, keys); }

bool PtyProcess::wait_for(const std::string& needle, std::chrono::milliseconds limit) {
  return read_until(master_, screen_, needle, Clock::now() + limit);
}

int PtyProcess::wait_exit(std::chrono::milliseconds limit) { return wait_and_forget(pid_, limit); }

}  // namespace natter::testing
