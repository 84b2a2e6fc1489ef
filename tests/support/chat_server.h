// natter-server processes for the tests of several servers on one store:
// started on a port of their own (or a given one), waited for, and the
// checks those tests share.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "support/server_process.h"

namespace natter::testing {

struct ChatServer {
  std::unique_ptr<BackgroundProcess> process;
  std::uint16_t port = 0;  // 0 when it did not start listening
  std::string endpoint() const { return "127.0.0.1:" + std::to_string(port); }
};

// natter-server on 127.0.0.1:`port` (0 for a free one) with `args` after the
// tests' own: no post rate, and the short hold, since the tests fetch from one
// address in quick succession.
inline ChatServer start_chat_server(const std::vector<std::string>& args, std::uint16_t port = 0) {
  ChatServer server;
  std::vector<std::string> all = {
      "--listen", "127.0.0.1:" + std::to_string(port), "--post-rate", "0", "--hold", "240"};
  all.insert(all.end(), args.begin(), args.end());
  server.process = std::make_unique<BackgroundProcess>(NATTER_SERVER_BINARY, all);
  if (server.process->wait_for_error("listening on") && server.process->wait_for_error("\n"))
    server.port = listening_port(server.process->errors());
  return server;
}

inline bool eventually(const std::function<bool()>& done,
                       std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

// Lines "POSTER NUMBER": each poster's numbers rise, and no line is there twice.
inline void expect_posters_in_order(const std::vector<std::string>& lines) {
  std::set<std::string> seen;
  std::map<std::string, int> last;
  for (const std::string& line : lines) {
    EXPECT_TRUE(seen.insert(line).second) << "doubled: " << line;
    const auto space = line.find(' ');
    ASSERT_NE(space, std::string::npos) << line;
    const std::string poster = line.substr(0, space);
    const int number = std::stoi(line.substr(space + 1));
    EXPECT_TRUE(!last.contains(poster) || number > last[poster]) << "out of order: " << line;
    last[poster] = number;
  }
}

}  // namespace natter::testing
