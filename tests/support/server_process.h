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

#include "support/raw_client.h"
#include "support/subprocess.h"

namespace natter::testing {

// The port in natter-server's "listening on 127.0.0.1:PORT" line, or 0.
std::uint16_t listening_port(const std::string& errors);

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
