// The admin socket (--admin PATH): a Unix stream socket on the main loop for
// natter-admin. It is made 0600, and a peer must also be this server's own
// user or the superuser by its credentials (SO_PEERCRED), since a socket's
// mode is not checked on every system. A connection sends one request (see
// admin_command.h) and gets one answer; requests are bounded in size, time
// and number, so a stuck or hostile client costs a few descriptors and no
// more. What a command does is the Commands' (the server's), which may
// answer at once or later, once its store has kept the act.
//
// A reload hands the listener over (ops/handover.h); the socket file stays for
// the new program. A stop removes it when it is still this one's.
//
// Thread rules: the main loop's thread only. Connections are freed only in
// end_turn(), as every handler is.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <expected>
#include <list>
#include <memory>
#include <string>

#include "common/fd.h"
#include "server/loop/event_loop.h"
#include "server/moderation/admin_command.h"
#include "server/ops/log.h"

namespace natter::server {

class AdminSocket {
 public:
  static constexpr std::size_t kMostConnections = 8;
  static constexpr std::chrono::seconds kWithin{5};  // to send a whole request
  // For the act to be kept: a removal from a long stream takes a while.
  static constexpr std::chrono::seconds kActWithin{30};

  // Who asked, for the bans' record and the log.
  struct Peer {
    uid_t uid = 0;
    std::string login;  // the name, or the uid in digits when it has none
  };
  class Commands {
   public:
    // Runs `command`; answer(ticket, ...) follows, now or later.
    virtual void run(std::uint64_t ticket, const AdminCommand& command, const Peer& peer) = 0;

   protected:
    ~Commands() = default;
  };
  // The status digits of an answer.
  enum class Status : char { kDone = '0', kCannot = '1', kBad = '2' };

  // Listens at `path`, or on the listener a reload handed over; the error is
  // the line to show. A socket file left by a server that is gone is
  // replaced; one that a server still answers on is not.
  static std::expected<std::unique_ptr<AdminSocket>, std::string> open(const std::string& path,
                                                                       EventLoop& loop, Log& log,
                                                                       Commands& commands,
                                                                       UniqueFd handed);
  ~AdminSocket();
  AdminSocket(const AdminSocket&) = delete;
  AdminSocket& operator=(const AdminSocket&) = delete;

  void answer(std::uint64_t ticket, Status status, const std::string& text);
  int listener() const noexcept { return listener_.get(); }
  // A reload handed the listener on: the file and the commands that come
  // are the new program's now.
  void handed_over() noexcept;

  Clock::time_point next_deadline() const;
  void on_time(Clock::time_point now);
  void end_turn();

 private:
  struct Conn final : EventLoop::Handler {
    Conn(AdminSocket& owner, UniqueFd fd) : owner(owner), fd(std::move(fd)) {}
    void on_event(unsigned events) override { owner.on_conn(*this, events); }
    AdminSocket& owner;
    UniqueFd fd;
    Peer peer;
    std::uint64_t ticket = 0;
    std::string request;
    std::string reply;
    std::size_t sent = 0;
    Clock::time_point until;
    bool asked = false;  // the command runs; waiting for its answer (kActWithin)
    bool done = false;   // to be freed at the turn's end
  };
  struct Listening final : EventLoop::Handler {
    explicit Listening(AdminSocket& owner) : owner(owner) {}
    void on_event(unsigned /*events*/) override { owner.accept_ready(); }
    AdminSocket& owner;
  };
  AdminSocket(std::string path, EventLoop& loop, Log& log, Commands& commands, UniqueFd listener);
  void accept_ready();
  void on_conn(Conn& conn, unsigned events);
  void ask(Conn& conn);
  void send_reply(Conn& conn);
  void finish(Conn& conn) noexcept;

  std::string path_;
  EventLoop& loop_;
  Log& log_;
  Commands& commands_;
  UniqueFd listener_;
  Listening listening_{*this};
  std::list<Conn> conns_;
  std::uint64_t next_ticket_ = 1;
  bool keep_file_ = false;
  dev_t device_ = 0;  // the socket file's, to remove only our own
  ino_t inode_ = 0;
};

}  // namespace natter::server
