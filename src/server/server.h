// natter-server's main loop: it accepts every connection, reads its request
// byte, reads and stores posts, and hands history requests to the history
// loops (HistoryWorker), non-blocking sockets on level-triggered epoll.
//
// A connection here is served (its bytes read) or waits its turn (accepted,
// not yet read, while its address already has --max-per-address served). The
// loop never blocks: a post too large for the pending budget is paused, not
// read, and TCP pushes back on its sender; a store writes on threads of its own.
//
// Thread rules: create() and run() on one thread; nothing else calls a Server.
// The history loops run threads of their own; they see the history only
// through PublishedHistory.
#pragma once

#include <netinet/in.h>

#include <array>
#include <atomic>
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
#include "server/history_worker.h"
#include "server/log.h"
#include "server/options.h"
#include "server/stall.h"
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
  void forget(Client& client);
  void drop(Client& client, Cause cause, const std::string& why, bool reset = false);
  bool watch(Client& client, unsigned events);

  // The requests, one handler per state.
  void on_client(Client& client, unsigned events);
  void on_request(Client& client);
  void on_post(Client& client);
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
  Deadlines deadlines_;
  PublishedHistory published_;
  std::vector<std::unique_ptr<HistoryWorker>> workers_;
  std::size_t next_worker_ = 0;
  std::atomic<std::size_t> open_clients_{0};  // client descriptors, here and in the loops
  std::vector<Peer*> blocked_;                // peers whose ended posts wait for an earlier one
  std::list<Client*> paused_;                 // posts not read while the pending budget is spent
  Client* overdraft_ = nullptr;               // the one post that may read past the budget
  std::uint64_t pending_bytes_ = 0;
  std::size_t max_clients_ = 0;
  bool listening_ = true;
  Clock::time_point retry_accept_{};
};

}  // namespace natter::server
