// natter-server as a service: a restart behind a listening socket that the
// service manager holds, the notify protocol, a stop that answers and keeps
// what arrived, the history file kept safely, and the signals it takes.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <thread>

#include "client/send_message.h"
#include "support/chat_server.h"
#include "support/lines.h"
#include "support/notify_listener.h"
#include "support/server_process.h"
#include "support/temp_dir.h"
#include "support/watcher.h"

namespace natter {
namespace {

namespace fs = std::filesystem;
using testing::BackgroundProcess;
using testing::RawClient;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
using namespace std::string_literals;

using testing::TempDir;
using testing::watcher;

// A listening socket on a free loopback port, held as a socket unit would.
struct HeldSocket {
  HeldSocket() {
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), length) == 0 && ::listen(fd, 128) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0)
      port = ntohs(address.sin_port);
  }
  ~HeldSocket() { ::close(fd); }
  HeldSocket(const HeldSocket&) = delete;
  HeldSocket& operator=(const HeldSocket&) = delete;
  std::string endpoint() const { return "127.0.0.1:" + std::to_string(port); }

  int fd = -1;
  std::uint16_t port = 0;
};

// natter-server started as a service manager starts it: `environment` set
// for it alone, and the held socket, if any, as its descriptor 3.
std::unique_ptr<BackgroundProcess> start_service(const std::vector<std::string>& args,
                                                 const std::string& environment, int socket = -1) {
  std::vector<std::string> wrapped = {"-c", environment + R"( exec "$0" "$@")",
                                      NATTER_SERVER_BINARY};
  wrapped.insert(wrapped.end(), args.begin(), args.end());
  return std::make_unique<BackgroundProcess>("/bin/sh", wrapped,
                                             testing::BackgroundOptions{.fd3 = socket});
}

TEST(ServerService, ARestartBehindAHeldSocketIsNoticedByNoNatter) {
  TempDir dir;
  HeldSocket socket;
  ASSERT_NE(socket.port, 0);
  const std::vector<std::string> args = {"--history-file", dir.file("history.txt")};
  const std::string environment = "LISTEN_PID=$$ LISTEN_FDS=1";
  auto first = start_service(args, environment, socket.fd);
  ASSERT_TRUE(first->wait_for_error("listening on " + socket.endpoint())) << first->errors();

  std::vector<std::unique_ptr<testing::PtyProcess>> natters;
  natters.reserve(3);
  for (int i = 0; i < 3; ++i) natters.push_back(watcher(socket.endpoint()));
  ASSERT_TRUE(send_message(socket.endpoint(), "before the restart").has_value());
  for (auto& natter : natters)
    ASSERT_TRUE(natter->wait_for("before the restart")) << natter->screen();

  ::kill(first->pid(), SIGTERM);
  EXPECT_EQ(first->wait_exit(5s), 0);
  std::this_thread::sleep_for(500ms);  // no server at all for a while
  auto second = start_service(args, environment, socket.fd);
  ASSERT_TRUE(second->wait_for_error("listening on")) << second->errors();

  ASSERT_TRUE(send_message(socket.endpoint(), "after the restart").has_value());
  for (auto& natter : natters) {
    EXPECT_TRUE(natter->wait_for("after the restart")) << natter->screen();
    EXPECT_EQ(natter->screen().find("Connection closed"), std::string::npos) << natter->screen();
  }
}

TEST(ServerService, TellsTheServiceManagerWhenReadyAliveAndStopping) {
  TempDir dir;
  const std::string path = dir.file("notify");
  testing::NotifyListener notify(path);
  ASSERT_TRUE(notify.bound);
  auto server =
      start_service({"--listen", "127.0.0.1:0"}, "NOTIFY_SOCKET=" + path + " WATCHDOG_USEC=200000");
  // What the server said, as it arrives, and when.
  std::string& said = notify.said;
  int& watchdogs = notify.watchdogs;
  const auto listen_for = [&](const std::string& needle, std::chrono::milliseconds limit) {
    return notify.listen_for(needle, limit);
  };
  ASSERT_TRUE(listen_for("READY=1", 5s)) << said;
  ASSERT_TRUE(server->wait_for_error("listening on"));
  EXPECT_NE(said.find("STATUS=serving on 127.0.0.1:"), std::string::npos) << said;
  // Half the watchdog interval: about ten in a second.
  watchdogs = 0;
  const auto began = Clock::now();
  (void)listen_for("never said", 1s);
  EXPECT_GE(watchdogs, 5) << said;
  EXPECT_LE(watchdogs, 20) << said;
  EXPECT_GE(Clock::now() - began, 1s);
  ::kill(server->pid(), SIGTERM);
  EXPECT_TRUE(listen_for("STOPPING=1", 5s)) << said;
  EXPECT_EQ(server->wait_exit(5s), 0);
}

TEST(ServerService, AStopKeepsEveryPostThatArrivedAndCutsOnlyThoseStillComing) {
  TempDir dir;
  const std::string history = dir.file("history.txt");
  auto server = std::make_unique<BackgroundProcess>(
      NATTER_SERVER_BINARY, std::vector<std::string>{"--listen", "127.0.0.1:0", "--history-file",
                                                     history, "--post-rate", "0"});
  ASSERT_TRUE(server->wait_for_error("listening on") && server->wait_for_error("\n"));
  const std::uint16_t port = testing::listening_port(server->errors());
  // Two posts that never end, then many that have all arrived when the stop
  // comes, some of them still waiting to be accepted.
  std::vector<std::unique_ptr<RawClient>> unfinished;
  for (int i = 0; i < 2; ++i) {
    unfinished.push_back(std::make_unique<RawClient>(port));
    unfinished.back()->send("\x01never ends " + std::to_string(i));
  }
  for (int i = 0; i < 200; ++i) RawClient(port).send("\x01post " + std::to_string(i));
  ::kill(server->pid(), SIGTERM);
  EXPECT_EQ(server->wait_exit(10s), 0);
  EXPECT_TRUE(server->wait_for_error("posts finished, 2 cut")) << server->errors();
  // Every post that ended is in the file, as a restart serves it, and no
  // post that was cut.
  std::ifstream in(history);
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const auto lines = testing::lines_of(text);
  EXPECT_EQ(lines.size(), 200U) << text;
  EXPECT_EQ(text.find("never ends"), std::string::npos);
}

TEST(ServerService, TheHistoryFileIsPrivateNeverALinkAndWatched) {
  TempDir dir;
  const std::string history = dir.file("history.txt");
  {
    BackgroundProcess server(NATTER_SERVER_BINARY,
                             {"--listen", "127.0.0.1:0", "--history-file", history});
    ASSERT_TRUE(server.wait_for_error("listening on") && server.wait_for_error("\n"));
    struct stat info {};
    ASSERT_EQ(::stat(history.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600U);
    const std::uint16_t port = testing::listening_port(server.errors());
    const std::string endpoint = "127.0.0.1:" + std::to_string(port);
    // Moved away with nothing put in its place: a new private file at the
    // path within a second or so, which the next post goes to.
    ASSERT_EQ(::rename(history.c_str(), (dir.file("moved.txt")).c_str()), 0);
    EXPECT_TRUE(server.wait_for_error("was moved away: made a new file there", 3s))
        << server.errors();
    ASSERT_TRUE(send_message(endpoint, "into the new file").has_value());
    EXPECT_TRUE(testing::eventually(
        [&] { return testing::full_history(port) == "into the new file"; }, 3s));
    ASSERT_EQ(::stat(history.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600U);
    EXPECT_EQ(server.stop(SIGTERM), 0);
    std::ifstream in(history);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "into the new file\n");
  }
  // A link at the path is refused at start.
  ASSERT_EQ(::unlink(history.c_str()), 0);
  ASSERT_EQ(::symlink((dir.file("moved.txt")).c_str(), history.c_str()), 0);
  const auto refused = testing::run_program(
      NATTER_SERVER_BINARY,
      {.args = {"--listen", "127.0.0.1:0", "--history-file", history}, .limit = 10s});
  EXPECT_EQ(refused.status, 2);
  EXPECT_NE(refused.err.find("symbolic link"), std::string::npos) << refused.err;
}

TEST(ServerService, AnotherProcessWritingTheHistoryFileIsNoticed) {
  TempDir dir;
  const std::string history = dir.file("history.txt");
  const std::vector<std::string> args = {"--listen", "127.0.0.1:0", "--history-file", history};
  {
    BackgroundProcess server(NATTER_SERVER_BINARY, args);
    ASSERT_TRUE(server.wait_for_error("listening on") && server.wait_for_error("\n"));
    const std::uint16_t port = testing::listening_port(server.errors());
    ASSERT_TRUE(send_message("127.0.0.1:" + std::to_string(port), "ours").has_value());
    for (int i = 0; i < 100 && testing::full_history(port) != "ours"; ++i) {
    }
    // While it runs: said within a second or so.
    std::ofstream(history, std::ios::app) << "theirs\n";
    EXPECT_TRUE(server.wait_for_error("was changed by another process", 3s)) << server.errors();
    EXPECT_EQ(server.stop(SIGTERM), 0);
  }
  // While it did not: said at the next start.
  std::ofstream(history, std::ios::app) << "more of theirs\n";
  BackgroundProcess server(NATTER_SERVER_BINARY, args);
  EXPECT_TRUE(server.wait_for_error("restored from a backup, or changed by another program"))
      << server.errors();
  EXPECT_EQ(server.stop(SIGTERM), 0);
}

// How many times `needle` stands in `text`.
std::size_t count_of(const std::string& text, const std::string& needle) {
  std::size_t count = 0;
  for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1))
    ++count;
  return count;
}

// natter-server started from a copy of its own in `dir`, which a test may
// replace or remove before a SIGHUP; its port, or 0.
std::uint16_t start_copy(const TempDir& dir, std::unique_ptr<BackgroundProcess>& server) {
  const std::string program = dir.file("natter-server");
  fs::copy_file(NATTER_SERVER_BINARY, program);
  server = std::make_unique<BackgroundProcess>(
      program, std::vector<std::string>{"--listen", "127.0.0.1:0", "--history-file",
                                        dir.file("history.txt")});
  if (!server->wait_for_error("listening on") || !server->wait_for_error("\n")) return 0;
  return testing::listening_port(server->errors());
}

// Reads the log until the server has said it listens a second time.
bool listens_again(BackgroundProcess& server) {
  for (int i = 0; i < 50 && count_of(server.errors(), "listening on") < 2; ++i)
    (void)server.wait_for_error("not said", 100ms);
  return count_of(server.errors(), "listening on") == 2;
}

TEST(ServerService, SigHupRunsTheProgramNowAtItsPathOnTheSameSocketsAndFile) {
  TempDir dir;
  std::unique_ptr<BackgroundProcess> started;
  const std::uint16_t port = start_copy(dir, started);
  ASSERT_NE(port, 0);
  BackgroundProcess& server = *started;
  const std::string program = dir.file("natter-server");
  const std::string endpoint = "127.0.0.1:" + std::to_string(port);
  std::vector<std::unique_ptr<testing::PtyProcess>> natters;
  natters.reserve(2);
  for (int i = 0; i < 2; ++i) natters.push_back(watcher(endpoint));
  ASSERT_TRUE(send_message(endpoint, "before the upgrade").has_value());
  for (auto& natter : natters) ASSERT_TRUE(natter->wait_for("before the upgrade"));

  // An upgrade puts a new program at the path, as an installer does: this one
  // says that it ran, then is the server.
  const std::string marker = dir.file("new program ran");
  {
    std::ofstream script(dir.file("new"));
    script << "#!/bin/sh\ntouch '" << marker << "'\nexec '" << NATTER_SERVER_BINARY << "' \"$@\"\n";
  }
  fs::permissions(dir.file("new"), fs::perms::owner_all);
  fs::rename(dir.file("new"), program);
  const pid_t old = server.pid();
  const std::size_t from = server.errors().size();
  ASSERT_EQ(::kill(old, SIGHUP), 0);
  ASSERT_TRUE(listens_again(server)) << server.errors();
  EXPECT_TRUE(fs::exists(marker)) << "the program at the path did not run";
  // The new program serves beside the old one, which then leaves.
  const pid_t now = testing::follow_reload(server, from);
  ASSERT_GT(now, 0) << server.errors();
  EXPECT_NE(now, old) << server.errors();
  EXPECT_EQ(::kill(now, 0), 0) << "the new program is not running";

  ASSERT_TRUE(send_message(endpoint, "after the upgrade").has_value());
  for (auto& natter : natters) {
    EXPECT_TRUE(natter->wait_for("after the upgrade")) << natter->screen();
    EXPECT_EQ(natter->screen().find("Connection closed"), std::string::npos);
  }
  EXPECT_EQ(testing::full_history(port), "before the upgrade\nafter the upgrade");
  EXPECT_EQ(server.stop(SIGTERM), 0);
}

TEST(ServerService, AFailedRestartGoesOnServing) {
  TempDir dir;
  std::unique_ptr<BackgroundProcess> started;
  const std::uint16_t port = start_copy(dir, started);
  ASSERT_NE(port, 0);
  BackgroundProcess& server = *started;
  fs::remove(dir.file("natter-server"));  // nothing at the path to run
  ASSERT_EQ(::kill(server.pid(), SIGHUP), 0);
  EXPECT_TRUE(server.wait_for_error("reload failed")) << server.errors();
  ASSERT_TRUE(send_message("127.0.0.1:" + std::to_string(port), "still served").has_value());
  std::string text;
  for (int i = 0; i < 100 && text != "still served"; ++i) text = testing::full_history(port);
  EXPECT_EQ(text, "still served") << server.errors();
  EXPECT_EQ(server.stop(SIGTERM), 0);
}

TEST(ServerService, UserSignalsAreLoggedNotFatalAndVersionIsShown) {
  auto server = std::make_unique<BackgroundProcess>(
      NATTER_SERVER_BINARY, std::vector<std::string>{"--listen", "127.0.0.1:0"});
  ASSERT_TRUE(server->wait_for_error("listening on") && server->wait_for_error("\n"));
  EXPECT_NE(server->errors().find("(version "), std::string::npos) << server->errors();
  const std::uint16_t port = testing::listening_port(server->errors());
  for (const int signal : {SIGUSR1, SIGUSR2}) ::kill(server->pid(), signal);
  EXPECT_TRUE(server->wait_for_error("SIGUSR2 ignored")) << server->errors();
  ASSERT_TRUE(send_message("127.0.0.1:" + std::to_string(port), "still here").has_value());
  std::string text;
  for (int i = 0; i < 100 && text != "still here"; ++i) text = testing::full_history(port);
  EXPECT_EQ(text, "still here");
  EXPECT_EQ(server->stop(SIGQUIT), 0);

  const auto version =
      testing::run_program(NATTER_SERVER_BINARY, {.args = {"--version"}, .limit = 5s});
  EXPECT_EQ(version.status, 0);
  EXPECT_TRUE(version.out.starts_with("natter-server ")) << version.out;
}

}  // namespace
}  // namespace natter
