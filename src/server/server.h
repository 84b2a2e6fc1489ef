// natter-server's event loop: every client on one thread, non-blocking sockets
// on level-triggered epoll.
//
// A connection is served (its bytes read), waits its turn (accepted, not yet
// read, while its address already has --max-per-address served), or is held
// (a history request whose answer nobody needs yet). The loop never blocks: a
// post too large for the pending budget is paused, not read, and TCP pushes
// back on its sender; the disk is written on the history file's own thread.
//
// Thread rules: create() and run() on one thread; nothing else calls a Server.
#pragma once

#include <netinet/in.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <expected>
#include <list>
#include <map>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "common/fd.h"
#include "server/history.h"
#include "server/history_file.h"
#include "server/log.h"
#include "server/options.h"
#include "server/store.h"

namespace natter::server {

class Server {
 public:
  // Listens where the options say and loads the history file; the error is
  // the line to show the user.
  static std::expected<std::unique_ptr<Server>, std::string> create(const Options& options,
                                                                    Log& log);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // The addresses listened on, as "127.0.0.1:11234" or "[::1]:11234".
  const std::vector<std::string>& addresses() const { return addresses_; }

  // Serves until SIGINT or SIGTERM arrives; returns the exit status.
  int run();

 private:
  using Clock = std::chrono::steady_clock;
  using Key = std::array<std::uint8_t, 16>;
  struct KeyHash {
    std::size_t operator()(const Key& key) const noexcept;
  };
  // What epoll reports: every watched descriptor is one of these.
  struct Watch {
    enum class Kind : std::uint8_t { kListener, kSignal, kStored, kClient };
    Kind kind;
    int fd;
  };
  struct Client;
  struct Peer;
  // A request of a peer whose posts must be stored in the order accepted: one
  // not yet known to be a post or a history request, or a post.
  struct Pending {
    Client* client = nullptr;  // null once the post has ended
    std::string line;
    bool done = false;
  };

  Server(const Options& options, Log& log);

  // Connections.
  void accept_ready(int listen_fd);
  bool evict_one();
  void set_listening(bool on);
  void admit(int fd, const sockaddr_storage& address);
  void serve(Client& client);
  void close_client(Client& client);
  void drop(Client& client, Cause cause, const std::string& why, bool reset = false);
  bool watch(Client& client, unsigned events);

  // The requests, one handler per state.
  void on_client(Client& client, unsigned events);
  void on_request(Client& client);
  void on_post(Client& client);
  void on_held(Client& client);
  void on_go_ahead(Client& client);
  void send_reply(Client& client);
  void drain(Client& client);
  void answer(Client& client);
  void park(Client& client);
  void unpark(Client& client);
  void release_held();
  void pause(Client& client);
  void resume_paused();

  // Posts, in order per address, to the history.
  void post_ended(Client& client);
  void settle(Client& client);
  void flush_order(Peer& peer);
  void commit(std::string line);
  void on_stored();
  void store(std::string_view line);
  void changed();
  void serve_waiting(Peer& peer);
  void forget_peer_if_idle(const Key& key);

  // Time limits.
  void begin_phase(Client& client);
  void progress(Client& client, std::size_t bytes);
  void set_deadline(Client& client);
  void clear_deadline(Client& client);
  void expire();
  int next_timeout_ms() const;

  Options options_;
  Log& log_;
  HistoryTail tail_;
  std::unique_ptr<Store> store_;  // the history file or Redis; none keeps it in memory
  UniqueFd epoll_;
  UniqueFd signal_;
  std::vector<UniqueFd> listeners_;
  std::list<Watch> watches_;  // the listeners', the signal's and the file's
  std::vector<std::string> addresses_;

  std::list<Client> clients_;
  std::list<Client> closed_;  // freed after the round, so no event meets a freed client
  std::unordered_map<Key, Peer, KeyHash> peers_;
  std::multimap<Clock::time_point, Client*> deadlines_;
  std::list<Client*> held_;      // oldest first: each is held the same time
  std::vector<Peer*> blocked_;   // peers whose ended posts wait for an earlier one
  std::list<Client*> paused_;    // posts not read while the pending budget is spent
  Client* overdraft_ = nullptr;  // the one post that may read past the budget
  std::uint64_t pending_bytes_ = 0;
  std::size_t max_clients_ = 0;
  bool listening_ = true;
  Clock::time_point retry_accept_{};
  Clock::time_point last_change_{};
};

}  // namespace natter::server
