// A reload: the program installed at the server's path now (so that an
// upgrade's new file takes over, not the image running now) started beside
// this one, with the same arguments, on the same listening sockets (as
// LISTEN_FDS, the metrics listener as NATTER_METRICS_FD and the admin socket
// as NATTER_ADMIN_FD, with the history in memory its bans as NATTER_BANS_FD),
// with the
// history: the history file open and locked (NATTER_HISTORY_FD), or the
// served tail as text (NATTER_MEMORY_FD).
// It says on NATTER_READY_FD when it has loaded the history and is about to
// accept; only then does this one answer what it holds and leave. A program
// that cannot be executed, is no natter-server, ends or does not say it is
// ready in time leaves this one serving, as if no reload had been asked for.
//
// Thread rules: Successor belongs to the main loop's thread. start() runs
// posix_spawn, which returns once the child has execed: until then the child
// holds a copy of every descriptor, so the caller keeps the loops from closing
// any meanwhile (HistoryLoop::hold_closes()). Nothing here waits for the
// child but abandon() and the destructor, for one just killed.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "common/fd.h"

namespace natter::server {

// What a program runs as: its path (the one named at start, made absolute)
// and its arguments, for the reload that runs it again.
struct Program {
  std::string path;
  char** argv = nullptr;
};

// The path that `argv0` names now, made absolute (symbolic links are not
// followed: the link is what an upgrade replaces).
std::string program_path(const char* argv0);

class Successor {
 public:
  // How long a new program has to say it is ready: well inside natter's
  // 10 s, since the requests that come meanwhile wait in the backlog.
  static constexpr std::chrono::seconds kReadyWithin{5};

  // The descriptors it is handed; they stay the caller's.
  struct Handover {
    std::vector<int> listeners;
    int history = -1;  // the history file, open and locked
    int memory = -1;   // the history kept in memory, one line per post
    int metrics = -1;  // the metrics listener, which serves on across the reload
    int admin = -1;    // the admin socket's listener, likewise
    int bans = -1;     // the bans as text, when no store keeps them
  };
  // Starts `program` with `handover`; an error only when it could not even
  // be tried: no pipe, or posix_spawn failed (the exec among it).
  static Result<Successor> start(const Program& program, const Handover& handover);
  Successor(Successor&& other) noexcept;
  Successor& operator=(Successor&&) = delete;
  ~Successor();  // a successor that never said ready is killed and reaped

  pid_t pid() const noexcept { return pid_; }
  // Readable when the new program said something or closed it.
  int ready_fd() const noexcept { return ready_.get(); }
  // Readable once the new program has ended (a pidfd).
  int exit_fd() const noexcept { return exited_.get(); }
  // It closed ready_fd() without a word: that descriptor, readable from now
  // on, is no longer worth watching; exit_fd() tells the rest.
  bool ready_closed() const noexcept { return closed_; }
  // What it said: true once ready, false while it has said nothing yet; the
  // error is why it will not serve, and it has been reaped.
  std::expected<bool, std::string> hear();
  // Gives up on it: killed unless it has ended, and reaped; why, for the log.
  std::string abandon(const std::string& why);

 private:
  Successor(pid_t pid, UniqueFd ready, UniqueFd exited)
      : pid_(pid), ready_(std::move(ready)), exited_(std::move(exited)) {}
  std::string kill_and_reap();

  pid_t pid_ = -1;  // -1 once reaped, or once it serves
  UniqueFd ready_;
  UniqueFd exited_;
  bool closed_ = false;  // the ready descriptor was closed: only the end is heard
};

// Whether this program was started by a reload, until it has said it is ready.
bool started_by_reload();
// In a program started as a successor: tells the old one that this one
// serves from now on. False when no predecessor waits.
bool tell_predecessor_ready();

// Whether a reload handed over a history file, and whether it is the one at
// `path` (none when `path` is empty); nothing is taken.
struct HandedHistory {
  bool handed = false;
  bool same = false;
};
HandedHistory handed_history(const std::string& path);

// The history file a reload handed over, when it is the one at `path`:
// already open, and already locked.
UniqueFd take_handed_history(const std::string& path);
// The metrics listener that a reload handed over; none when none was.
UniqueFd take_handed_metrics();
// The admin socket's listener that a reload handed over; none when none was.
UniqueFd take_handed_admin();
// The bans that a reload handed over as text (with the history in memory,
// where no store keeps them); empty when none were.
std::string take_handed_bans();

// The history that a reload handed over as text, one line per post, mapped
// rather than read so that a long history is loaded with a single copy (into
// the tail). Empty when none was handed over or it cannot be mapped.
class HandedText {
 public:
  HandedText() noexcept = default;
  HandedText(HandedText&& other) noexcept;
  HandedText& operator=(HandedText&&) = delete;
  HandedText(const HandedText&) = delete;
  ~HandedText();
  // Whole lines only, each with its line feed.
  std::string_view text() const noexcept { return {data_, size_}; }
  bool empty() const noexcept { return size_ == 0; }

 private:
  friend HandedText take_handed_memory();
  HandedText(const char* data, std::size_t mapped, std::size_t size) noexcept
      : data_(data), mapped_(mapped), size_(size) {}
  const char* data_ = nullptr;
  std::size_t mapped_ = 0;
  std::size_t size_ = 0;
};
HandedText take_handed_memory();

}  // namespace natter::server
