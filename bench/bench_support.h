// What both benchmarks need: starting the programs under measurement, and
// connecting to them on loopback. Children are started with posix_spawn, not
// fork: a forked copy of a benchmark would make its threads' writes copy pages
// while they are measured.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "support/loopback.h"

extern "C" char** environ;

namespace natter::bench {

// Every child started and not yet reaped, so that each is stopped however the
// run ends: a return from main, exit(), or SIGINT, SIGTERM or SIGHUP. The
// signal handler only reads the slots and kills, which is safe there.
class Children {
 public:
  static void add(pid_t pid) noexcept {
    for (auto& slot : slots()) {
      pid_t free = 0;
      if (slot.compare_exchange_strong(free, pid)) return;
    }
  }
  static void remove(pid_t pid) noexcept {
    for (auto& slot : slots()) {
      pid_t mine = pid;
      if (slot.compare_exchange_strong(mine, 0)) return;
    }
  }
  static void kill_all() noexcept {
    for (auto& slot : slots()) {
      const pid_t pid = slot.exchange(0);
      if (pid > 0) ::kill(pid, SIGKILL);
    }
  }
  // Once, at the start of main.
  static void stop_on_exit() {
    (void)std::atexit(kill_all);
    for (const int signal : {SIGINT, SIGTERM, SIGHUP}) {
      struct sigaction action {};
      action.sa_handler = [](int caught) {
        kill_all();
        ::_exit(128 + caught);
      };
      ::sigaction(signal, &action, nullptr);
    }
  }

 private:
  static std::array<std::atomic<pid_t>, 8192>& slots() noexcept {
    static std::array<std::atomic<pid_t>, 8192> all{};
    return all;
  }
};

// Waits for a child and forgets it; its exit status.
inline int reap(pid_t pid) {
  int status = 0;
  ::waitpid(pid, &status, 0);
  Children::remove(pid);
  return status;
}

// Runs argv[0] with the given descriptors as 0, 1 and 2 (-1 keeps the bench's own).
inline pid_t spawn(const std::vector<std::string>& argv, int in_fd, int out_fd, int err_fd) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (in_fd >= 0) posix_spawn_file_actions_adddup2(&actions, in_fd, 0);
  if (out_fd >= 0) posix_spawn_file_actions_adddup2(&actions, out_fd, 1);
  if (err_fd >= 0) posix_spawn_file_actions_adddup2(&actions, err_fd, 2);
  std::vector<char*> args;
  args.reserve(argv.size() + 1);
  for (const auto& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);
  pid_t pid = -1;
  if (::posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ) != 0) {
    std::perror("posix_spawn");
    std::exit(1);
  }
  posix_spawn_file_actions_destroy(&actions);
  Children::add(pid);
  return pid;
}

using natter::testing::connect_loopback;

}  // namespace natter::bench
