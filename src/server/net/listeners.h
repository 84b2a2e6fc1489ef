// The listening sockets: a group of them for each address (SO_REUSEPORT,
// with a filter that keeps each peer on one backlog), or those a service
// manager handed over; and what waits in their backlogs at the start and at
// a stop, which is taken here and let in through the Door.
//
// Thread rules: the main loop's thread only; the history loops accept on
// the descriptors listener_fds() gives them until they stop accepting.
#pragma once

#include <expected>
#include <string>
#include <vector>

#include "common/fd.h"
#include "server/loop/thread_role.h"
#include "server/moderation/bans.h"
#include "server/net/admission.h"
#include "server/ops/log.h"
#include "server/ops/metrics.h"
#include "server/ops/options.h"

namespace natter::server {

class Listeners {
 public:
  // Listening sockets for each address, at most: one SO_REUSEPORT group
  // with a socket for each loop that accepts, so that thousands of natters
  // reconnecting at once after a post find room (each backlog holds
  // net.core.somaxconn) and are taken on every core. A filter sends every
  // connection from one peer address (an IPv6 peer by a prefix no longer
  // than --ipv6-prefix) to the same backlog, where the kernel keeps them in
  // their order; one loop takes each backlog, so each address's
  // connections, and its posts, still reach the main loop in the order sent.
  static constexpr unsigned kMostBacklogs = 8;

  Listeners(const Options& options, Log& log, Admission& admission, Admission::Door& door,
            MainCounters& counters, const Bans& bans);
  Listeners(const Listeners&) = delete;
  Listeners& operator=(const Listeners&) = delete;

  // Listens on the sockets a service manager handed over, or else where the
  // options say, with a socket for each of `loops` for each address (up to
  // kMostBacklogs); the error is the line to show the user.
  std::expected<void, std::string> listen(unsigned loops) NATTER_REQUIRES(kMainLoop);
  // Each listening socket, for one loop to accept on.
  std::vector<int> listener_fds() const;
  // The most connections the kernel keeps waiting in the backlog of the
  // listening socket `fd`; SIZE_MAX where it cannot say (a Unix socket, whose
  // clients wait instead of being dropped).
  static std::size_t backlog_of(int fd);
  // A stop, once no loop accepts any more. Sockets of our own take what
  // waits in their backlog first and are closed; handed-over ones, and all of
  // them when `hand_over` (a reload), keep their backlog for the
  // next server.
  void stop_accepting(bool hand_over) NATTER_REQUIRES(kMainLoop);
  // Takes what came to the listeners while they were set up; after start()
  // and before any loop accepts.
  void take_early() NATTER_REQUIRES(kMainLoop);
  const std::vector<std::string>& addresses() const noexcept { return addresses_; }

 private:
  void say_if_listen_changed();
  // At most kAcceptsPerCall; false once the backlog is empty or the budget spent.
  bool accept_ready(int listener) NATTER_REQUIRES(kMainLoop);
  void say_who_may_connect() const;

  const Options& options_;
  Log& log_;
  Admission& admission_;
  Admission::Door& door_;
  MainCounters& counters_;
  Bans::View bans_;
  std::vector<UniqueFd> listeners_;
  std::vector<int> primaries_;  // the first socket of each group, until take_early()
  std::vector<std::string> addresses_;
  bool handed_ = false;  // the listeners came from the service manager
};

}  // namespace natter::server
