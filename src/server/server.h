// natter-server's event loop: many clients at once on one thread, each with a
// stall limit, serving posts and history requests from one HistoryStore.
#pragma once

#include <chrono>
#include <expected>
#include <list>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "server/history_store.h"
#include "server/options.h"

namespace natter::server {

class Server {
 public:
  // Listens where the options say; the error is the line to show the user.
  static std::expected<std::unique_ptr<Server>, std::string> create(const Options& options);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // The addresses listened on, as "127.0.0.1:11234" or "[::1]:11234".
  const std::vector<std::string>& addresses() const { return addresses_; }

  // Serves until SIGINT or SIGTERM arrives; returns the exit status.
  int run();

 private:
  struct Client;
  using Clock = std::chrono::steady_clock;

  explicit Server(const Options& options);
  void accept_clients(int listen_fd);
  void on_event(Client& client);
  // One byte from the client; nothing when none has arrived yet or the client
  // is gone (closed at end of stream, dropped on an error).
  std::optional<char> receive_byte(Client& client);
  void on_request(Client& client);
  void on_post_bytes(Client& client);
  void on_go_ahead(Client& client);
  void send_history(Client& client);
  void drain(Client& client);
  void progress(Client& client);
  void watch(Client& client, unsigned events);
  void drop(Client& client, const std::string& why);
  void close_client(Client& client);
  int next_timeout_ms();

  Options options_;
  HistoryStore history_;
  int epoll_fd_ = -1;
  int signal_fd_ = -1;
  std::vector<int> listen_fds_;
  std::vector<std::string> addresses_;
  std::list<Client> clients_;  // ordered by deadline: progress moves a client to the back
  std::size_t max_clients_ = 0;
};

}  // namespace natter::server
