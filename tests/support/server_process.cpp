// natter-server under test, and the raw protocol client.
#include "support/server_process.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <thread>

#include "client/read_messages.h"
#include "client/send_message.h"
#include "support/loopback.h"

namespace natter::testing {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

namespace {
// Starts natter-server in the background and learns its state from what it logs: the port from the
// listening line, and the pid of a successor from a reload line. start has to come before
// full_history, which uses the port found there. post and history go through the client's own
// functions, while full_history goes through the raw client.
constexpr std::string_view kReloaded = "reloaded: pid ";
}  // namespace

std::vector<pid_t> reloaded_pids(const std::string& errors) {
  std::vector<pid_t> pids;
  for (auto at = errors.find(kReloaded); at != std::string::npos;
       at = errors.find(kReloaded, at + 1)) {
    const char* digits = errors.data() + at + kReloaded.size();
    pid_t pid = -1;
    const auto parsed = std::from_chars(digits, errors.data() + errors.size(), pid);
    // The space shows that the number is complete: a log that ends in "pid 42" gives nothing yet,
    // "pid 42 " gives 42. At the log's end, ptr is at the string's closing NUL, which may be read.
    if (parsed.ec == std::errc() && *parsed.ptr == ' ') pids.push_back(pid);
  }
  return pids;
}

pid_t follow_reload(BackgroundProcess& server, std::size_t from, std::chrono::milliseconds limit) {
  const auto deadline = Clock::now() + limit;
  for (;;) {
    const std::string& log = server.errors();
    // Only what was logged from this offset on counts, so earlier reloads are passed over.
    const std::string said = from < log.size() ? log.substr(from) : std::string();

    // A failure is looked for first and answers with the pid that server already has.
    if (said.find("reload failed") != std::string::npos) return server.pid();
    const auto at = said.find(kReloaded);
    // The line feed shows that the whole line has come before its pid is read.
    if (at != std::string::npos && said.find('\n', at) != std::string::npos) {
      const auto pids = reloaded_pids(said);
      if (!pids.empty()) {
        (void)server.hand_to(pids.front());
        return pids.front();
      }
    }
    // Tested after the log was searched, so even a zero limit gets one look.
    if (Clock::now() >= deadline) return -1;
    (void)server.wait_for_error("\x01 never said", 50ms);  // what came meanwhile
  }
}

std::uint16_t listening_port(const std::string& errors) {
  const std::string marker = "listening on 127.0.0.1:";
  const auto at = errors.find(marker);
  if (at == std::string::npos) return 0;
  std::uint16_t port = 0;
  const char* digits = errors.c_str() + at + marker.size();
  // Stops at the first character that is no digit; a number above 65535 leaves the port at 0.
  std::from_chars(digits, errors.c_str() + errors.size(), port);
  return port;
}

void ServerProcess::start(std::vector<std::string> extra, BackgroundOptions options) {
  std::vector<std::string> args = {"--listen", "127.0.0.1:0"};
  // These tests post at full speed from one address: the post rate is off
  // unless a test sets its own.
  if (std::find(extra.begin(), extra.end(), "--post-rate") == extra.end())
    args.insert(args.end(), {"--post-rate", "0"});
  // The tests fetch from one address in quick succession, which the hold rule
  // takes for one natter; a short hold keeps them quick where no test of the
  // hold itself asks for one.
  if (std::find(extra.begin(), extra.end(), "--hold") == extra.end())
    args.insert(args.end(), {"--hold", "240"});
  args.insert(args.end(), extra.begin(), extra.end());
  server_ = std::make_unique<BackgroundProcess>(NATTER_SERVER_BINARY, args, options);
  ASSERT_TRUE(server_->wait_for_error("listening on")) << server_->errors();
  // A port read from half a line could be cut short, hence the second wait.
  ASSERT_TRUE(server_->wait_for_error("\n")) << server_->errors();
  port_ = listening_port(server_->errors());
  ASSERT_NE(port_, 0) << server_->errors();
}

void ServerProcess::post(std::string_view message) {
  auto sent = send_message(endpoint(), message);
  ASSERT_TRUE(sent.has_value()) << sent.error().description();
}

std::string ServerProcess::history() {
  const auto lines = read_messages(endpoint(), 8s);
  // A failed read gives the same empty string as an empty history.
  return lines ? std::string(lines->joined()) : std::string();
}

std::string ServerProcess::full_history() { return testing::full_history(port_); }

bool ServerProcess::history_becomes(std::string_view text, std::chrono::milliseconds limit) {
  const auto deadline = Clock::now() + limit;
  // The limit is tested only between reads, so one begun in time may end later and still count; a
  // failed read is simply tried again.
  while (Clock::now() < deadline) {
    const auto lines = read_messages(endpoint(), 8s);
    if (lines && lines->joined() == text) return true;
    std::this_thread::sleep_for(5ms);
  }
  return false;
}

}  // namespace natter::testing
