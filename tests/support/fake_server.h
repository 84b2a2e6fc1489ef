// A scripted chat server on loopback for tests: records every post byte for byte
// and answers history requests with whatever the test scripts.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace natter::testing {

// The server side of one history connection, after its request byte.
class FakePeer {
 public:
  explicit FakePeer(int fd) : fd_(fd) {}
  // One send() of all of `bytes` (looping only on a short send).
  void send(std::string_view bytes);
  // Up to `count` bytes, fewer when the client closes or stays quiet past the
  // connection's receive limit (2 s while the request runs, 200 ms for what a
  // client sends after its history reply).
  std::string receive(std::size_t count);
  // What the client sent on this connection, request byte included.
  const std::string& received() const { return received_; }
  int fd() const { return fd_; }

 private:
  friend class FakeServer;
  int fd_;
  std::string received_;
};

class FakeServer {
 public:
  enum class Family { kIpv4, kIpv6 };
  using HistoryScript = std::function<void(FakePeer&, std::size_t request_index)>;

  explicit FakeServer(Family family = Family::kIpv4, std::uint16_t port = 0);
  ~FakeServer();
  FakeServer(const FakeServer&) = delete;
  FakeServer& operator=(const FakeServer&) = delete;

  bool listening() const { return listen_fd_ >= 0; }
  std::uint16_t port() const { return port_; }
  std::string endpoint() const;

  // Answers every history request by the protocol with `text`.
  void serve_history(std::string text);
  // Answers history request i (0-based) by the protocol with texts[i]; later
  // requests are closed at once, which ends a client's polling.
  void serve_histories(std::vector<std::string> texts);
  void script_history(HistoryScript script);

  std::vector<std::string> posts() const;
  // Everything the client sent on each history connection, in order.
  std::vector<std::string> history_exchanges() const;
  bool wait_for_posts(std::size_t count,
                      std::chrono::milliseconds limit = std::chrono::seconds(10)) const;
  bool wait_for_history_requests(std::size_t count,
                                 std::chrono::milliseconds limit = std::chrono::seconds(10)) const;

  // Answers a history request for `text` by the protocol: sends the size
  // digits, waits for the go-ahead, then sends the text and catch-up bytes.
  static void answer_history(FakePeer& peer, std::string_view text);

 private:
  void run();
  void handle(int fd);

  int listen_fd_ = -1;
  int wake_fd_[2] = {-1, -1};
  std::uint16_t port_ = 0;
  Family family_;
  std::thread thread_;

  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  HistoryScript script_;
  std::vector<std::string> posts_;
  std::vector<std::string> exchanges_;
};

}  // namespace natter::testing
