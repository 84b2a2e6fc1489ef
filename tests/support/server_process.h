// natter-server under test: a child process on a free loopback port, and a raw
// client that speaks the protocol byte by byte from any loopback address.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "support/subprocess.h"

namespace natter::testing {

class RawClient {
 public:
  // Connects to 127.0.0.1:port from `source` (any address of 127.0.0.0/8).
  explicit RawClient(std::uint16_t port, const char* source = nullptr);
  ~RawClient();
  RawClient(const RawClient&) = delete;
  RawClient& operator=(const RawClient&) = delete;

  bool connected() const { return connected_; }
  void send(std::string_view bytes);
  // What arrives before the server closes or goes quiet for `quiet`.
  std::string receive(std::chrono::milliseconds quiet = std::chrono::milliseconds(300));
  // Waits up to `limit` for the first bytes; what they are, or empty.
  std::string receive_first(std::chrono::milliseconds limit);
  // True when the server has closed its side within `limit`.
  bool closed_by_server(std::chrono::milliseconds limit = std::chrono::seconds(5));
  // Ends the connection with a reset instead of an end of stream.
  void abort();
  void close();

 private:
  int fd_ = -1;
  bool connected_ = false;
};

// The port in natter-server's "listening on 127.0.0.1:PORT" line, or 0.
std::uint16_t listening_port(const std::string& errors);

// The whole history text that the server on 127.0.0.1:port serves, read byte
// by byte (a held request waits its hold).
std::string full_history(std::uint16_t port);

// After a SIGHUP: reads the server's log from `from` on until the reload
// has ended. The pid that serves now: the new program's, to which `server`
// is handed (its old process reaped), or the same one when the reload
// failed; -1 when neither was said within `limit`.
pid_t follow_reload(BackgroundProcess& server, std::size_t from,
                    std::chrono::milliseconds limit = std::chrono::seconds(10));
// The pids that a log names as serving after a reload, in order.
std::vector<pid_t> reloaded_pids(const std::string& errors);

class ServerProcess : public ::testing::Test {
 protected:
  // Starts natter-server on a free port; `--post-rate 0` unless `extra` names
  // a rate, since the tests post at full speed, and `--hold 240` unless it
  // names a hold.
  void start(std::vector<std::string> extra = {}, BackgroundOptions options = {});
  std::string endpoint() const { return "127.0.0.1:" + std::to_string(port_); }
  void post(std::string_view message);
  // The last 100 lines of the history, by natter's own reader; empty on failure.
  std::string history();
  // The whole history text that the server serves, read byte by byte.
  std::string full_history();
  // A post is stored when the server has read its end, a moment after the
  // client has sent it: poll the history until it shows `text`.
  bool history_becomes(std::string_view text,
                       std::chrono::milliseconds limit = std::chrono::seconds(5));

  std::unique_ptr<BackgroundProcess> server_;
  std::uint16_t port_ = 0;
};

}  // namespace natter::testing
