// Runs a program of this project as a child process with its standard streams
// on pipes (or a pseudo-terminal), bounded in time, and collects what it wrote.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

namespace natter::testing {

struct RunOptions {
  std::vector<std::string> args{};
  std::string input{};
  bool close_stdin = false;    // start with descriptor 0 closed
  bool broken_stdout = false;  // standard output a pipe whose reader has gone
  std::string stdin_path{};    // standard input opened from this path instead
  // Standard input stays open (after `input`) until the child's output or
  // errors contain this text.
  std::string hold_stdin_until{};
  std::chrono::milliseconds limit = std::chrono::seconds(20);
};

struct RunResult {
  int status = -1;  // exit status, or 128 + signal
  bool timed_out = false;
  std::string out;
  std::string err;
};

RunResult run_program(const std::string& path, const RunOptions& options);

struct BackgroundOptions {
  unsigned long max_files = 0;  // the child's descriptor limit, 0 to inherit it
  int stderr_fd = -1;           // the child's standard error instead of a pipe read here
  int fd3 = -1;                 // given to the child as its descriptor 3 (a listening socket)
};

// A long-running child (a server) with its output and errors on pipes.
class BackgroundProcess {
 public:
  BackgroundProcess(const std::string& path, const std::vector<std::string>& args,
                    BackgroundOptions options = {});
  ~BackgroundProcess();
  BackgroundProcess(const BackgroundProcess&) = delete;
  BackgroundProcess& operator=(const BackgroundProcess&) = delete;

  // Reads standard error until `needle` has appeared, or the limit passes.
  bool wait_for_error(const std::string& needle,
                      std::chrono::milliseconds limit = std::chrono::seconds(10));
  const std::string& errors() const { return err_; }
  // Sends `signal` and waits for the exit; the status, or -1 if it had to be killed.
  int stop(int signal, std::chrono::milliseconds limit = std::chrono::seconds(10));
  // Waits for an exit without signalling.
  int wait_exit(std::chrono::milliseconds limit = std::chrono::seconds(10));
  pid_t pid() const { return pid_; }
  // The child handed its work to `successor`, a child of its own, and
  // leaves: its exit status, once it has gone (or -1 if it had to be
  // killed). From then on this stands for the successor, which is this
  // process's child too (every BackgroundProcess makes this process a
  // subreaper), so stop() and the destructor reach it.
  int hand_to(pid_t successor, std::chrono::milliseconds limit = std::chrono::seconds(10));

 private:
  pid_t pid_ = -1;
  int err_fd_ = -1;
  int out_fd_ = -1;
  std::string err_;
};

// A child on a pseudo-terminal: all three standard streams are its slave side.
class PtyProcess {
 public:
  PtyProcess(const std::string& path, const std::vector<std::string>& args);
  ~PtyProcess();
  PtyProcess(const PtyProcess&) = delete;
  PtyProcess& operator=(const PtyProcess&) = delete;

  bool started() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }
  void type(const std::string& keys);
  // Reads the screen's bytes until `needle` has appeared, or the limit passes.
  bool wait_for(const std::string& needle,
                std::chrono::milliseconds limit = std::chrono::seconds(10));
  const std::string& screen() const { return screen_; }
  // Waits for the child to exit; its status, or -1 if it had to be killed.
  int wait_exit(std::chrono::milliseconds limit = std::chrono::seconds(10));

 private:
  int master_ = -1;
  pid_t pid_ = -1;
  std::string screen_;
};

}  // namespace natter::testing
