// natter-server stopped and reloaded while natters watch and post: a stop
// never crashes, a storm of reloads under load loses no post and fails no
// request, a chat in memory survives a reload, a new program that cannot
// serve leaves the old one serving, and the service manager hears a reload,
// never a stop.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <charconv>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <thread>

#include "client/read_messages.h"
#include "client/send_message.h"
#include "support/chat_server.h"
#include "support/http_get.h"
#include "support/lines.h"
#include "support/notify_listener.h"
#include "support/ports.h"
#include "support/poster_lines.h"
#include "support/server_process.h"
#include "support/temp_dir.h"
#include "support/watcher.h"

namespace natter {
namespace {

namespace fs = std::filesystem;
using testing::BackgroundProcess;
using testing::TempDir;
using testing::watcher;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

std::string endpoint_of(std::uint16_t port) { return "127.0.0.1:" + std::to_string(port); }

// The whole history, once it is `want` (a held request waits its hold).
std::string history_when(std::uint16_t port, const std::string& want) {
  std::string text;
  for (int i = 0; i < 50 && text != want; ++i) text = testing::full_history(port);
  return text;
}

// The whole history, once it has `count` lines or 2 s have passed. A post
// whose bytes the kernel took may still be on its way: under memory pressure
// the kernel drops a segment and sends it again a retransmission later. The
// bound is in time, since a request that finds nothing new is held.
std::string history_of(std::uint16_t port, std::size_t count) {
  const auto deadline = Clock::now() + 2s;
  std::string text = testing::full_history(port);
  while (testing::lines_of(text).size() < count && Clock::now() < deadline) {
    std::this_thread::sleep_for(50ms);
    text = testing::full_history(port);
  }
  return text;
}

// natter-server run from a copy of its own in `dir`, which a test may
// replace before a SIGHUP, as an upgrade replaces the installed file.
struct CopiedServer {
  CopiedServer(const TempDir& dir, std::vector<std::string> args)
      : program(dir.file("natter-server")) {
    fs::copy_file(NATTER_SERVER_BINARY, program, fs::copy_options::overwrite_existing);
    args.insert(args.begin(), {"--listen", "127.0.0.1:0"});
    process = std::make_unique<BackgroundProcess>(program, args);
    if (process->wait_for_error("listening on") && process->wait_for_error("\n"))
      port = testing::listening_port(process->errors());
  }
  // SIGHUP, then the pid that serves once the reload has ended.
  pid_t reload() {
    const std::size_t from = process->errors().size();
    if (::kill(process->pid(), SIGHUP) != 0) return -1;
    return testing::follow_reload(*process, from);
  }
  // Puts `make` at the program's path, as an installer would: written beside
  // it, then renamed over it.
  void install(const std::function<void(const std::string&)>& make) const {
    const std::string next = program + ".new";
    make(next);
    fs::rename(next, program);
  }

  std::string program;
  std::unique_ptr<BackgroundProcess> process;
  std::uint16_t port = 0;
};

void write_script(const std::string& path, const std::string& body) {
  std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
  fs::permissions(path, fs::perms::owner_all);
}

// --- A stop --------------------------------------------------------------------

TEST(ServerStop, AStopWithNattersWatchingAndPostsArrivingNeverCrashes) {
  // The crash it guards against came in about a quarter of such stops.
  constexpr int kRounds = 12;
  for (int round = 0; round < kRounds; ++round) {
    BackgroundProcess server(NATTER_SERVER_BINARY, {"--listen", "127.0.0.1:0", "--post-rate", "0"});
    ASSERT_TRUE(server.wait_for_error("listening on") && server.wait_for_error("\n"));
    const std::string endpoint = endpoint_of(testing::listening_port(server.errors()));
    auto first = watcher(endpoint);
    auto second = watcher(endpoint);
    ASSERT_TRUE(send_message(endpoint, "seen " + std::to_string(round)).has_value());
    ASSERT_TRUE(first->wait_for("seen ") && second->wait_for("seen ")) << first->screen();
    // Posts and the natters' next requests arrive while the loops let go of
    // the listeners.
    std::atomic<bool> done{false};
    std::thread poster([&] {
      for (int i = 0; i < 200 && !done; ++i)
        (void)send_message(endpoint, "line " + std::to_string(i));
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(5 * round));
    ::kill(server.pid(), SIGTERM);
    const int status = server.wait_exit(10s);
    done = true;
    poster.join();
    ASSERT_EQ(status, 0) << "round " << round << ":\n" << server.errors();
  }
}

// --- Reloads ---------------------------------------------------------------------

struct Store {
  const char* name;
  bool file;
};

class ReloadStorm : public ::testing::TestWithParam<Store> {};

TEST_P(ReloadStorm, EveryPostIsStoredOnceInOrderAndNoHistoryRequestFails) {
  constexpr int kPosters = 8;
  constexpr int kWatchers = 4;
  constexpr int kReloads = 30;  // at 10 a second
  TempDir dir;
  std::vector<std::string> args = {"--keep-lines", "100000", "--post-rate", "0"};
  if (GetParam().file) args.insert(args.end(), {"--history-file", dir.file("history.txt")});
  CopiedServer server(dir, args);
  ASSERT_NE(server.port, 0) << server.process->errors();
  const std::string endpoint = endpoint_of(server.port);

  std::atomic<bool> done{false};
  std::vector<int> acknowledged(kPosters, 0);
  std::vector<int> failed_posts(kPosters, 0);
  std::vector<std::thread> threads;
  threads.reserve(kPosters + kWatchers);
  for (int p = 0; p < kPosters; ++p) {
    threads.emplace_back([&, p] {
      for (int i = 0; !done && i < 100000; ++i) {
        if (send_message(endpoint, "p" + std::to_string(p) + " " + std::to_string(i))) {
          ++acknowledged[static_cast<std::size_t>(p)];
        } else {
          ++failed_posts[static_cast<std::size_t>(p)];
          break;  // the next one must not look like a gap
        }
        std::this_thread::sleep_for(5ms);
      }
    });
  }
  std::atomic<int> fetched{0};
  std::atomic<int> failed_fetches{0};
  for (int w = 0; w < kWatchers; ++w) {
    threads.emplace_back([&] {
      while (!done) {
        auto lines = read_messages(endpoint);
        if (!lines) {
          ++failed_fetches;
          continue;
        }
        ++fetched;
      }
    });
  }
  // SIGHUPs at 10 a second, each to whichever process serves by then.
  BackgroundProcess& process = *server.process;
  pid_t serving = process.pid();
  for (int i = 0; i < kReloads; ++i) {
    ::kill(serving, SIGHUP);
    (void)process.wait_for_error("\x01 never said", 100ms);
    const auto pids = testing::reloaded_pids(process.errors());
    if (!pids.empty()) serving = pids.back();
  }
  // The storm's last reload ends, and a moment of plain serving follows.
  (void)process.wait_for_error("\x01 never said", 2s);
  done = true;
  for (auto& thread : threads) thread.join();
  const auto pids = testing::reloaded_pids(process.errors());
  for (const pid_t pid : pids) EXPECT_EQ(process.hand_to(pid), 0) << process.errors();
  EXPECT_GE(pids.size(), 5U) << process.errors();
  EXPECT_EQ(failed_fetches.load(), 0) << fetched.load() << " fetched";
  for (int p = 0; p < kPosters; ++p) EXPECT_EQ(failed_posts[static_cast<std::size_t>(p)], 0);

  std::map<int, int> next;  // poster -> the line it must have posted next
  std::size_t posted = 0;
  for (const int count : acknowledged) posted += static_cast<std::size_t>(count);
  for (std::string_view line : testing::lines_of(history_of(server.port, posted))) {
    int poster = -1;
    int number = -1;
    ASSERT_TRUE(testing::parse_poster_line(line, poster, number)) << line;
    ASSERT_EQ(number, next[poster]) << "poster " << poster << " out of order, doubled or lost";
    ++next[poster];
  }
  for (int p = 0; p < kPosters; ++p)
    EXPECT_EQ(next[p], acknowledged[static_cast<std::size_t>(p)]) << "poster " << p;
  EXPECT_EQ(process.stop(SIGTERM), 0) << process.errors();
  EXPECT_EQ(process.errors().find("ERROR: AddressSanitizer"), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Stores, ReloadStorm,
                         ::testing::Values(Store{"memory", false}, Store{"file", true}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(ServerReload, AChatInMemorySurvivesAReloadAndAFailedOne) {
  TempDir dir;
  CopiedServer server(dir, {"--post-rate", "0"});
  ASSERT_NE(server.port, 0);
  const std::string endpoint = endpoint_of(server.port);
  std::string want;
  for (int i = 0; i < 20; ++i) {
    const std::string line = "line " + std::to_string(i);
    ASSERT_TRUE(send_message(endpoint, line).has_value());
    want += (want.empty() ? "" : "\n") + line;
  }
  ASSERT_EQ(history_when(server.port, want), want);
  const pid_t old = server.process->pid();
  const pid_t now = server.reload();
  ASSERT_GT(now, 0) << server.process->errors();
  EXPECT_NE(now, old);
  EXPECT_EQ(testing::full_history(server.port), want) << server.process->errors();

  fs::remove(server.program);  // nothing to run: this one goes on
  EXPECT_EQ(server.reload(), now) << server.process->errors();
  ASSERT_TRUE(send_message(endpoint, "after").has_value());
  want += "\nafter";
  EXPECT_EQ(history_when(server.port, want), want) << server.process->errors();
  EXPECT_EQ(server.process->stop(SIGTERM), 0);
}

// A reload with --metrics: the new program serves on the listener the old
// one had (it could not bind the port while the old one holds it), and every
// scrape meanwhile is answered, by one program or the other.
TEST(ServerReload, KeepsServingMetricsAcrossTheReload) {
#ifndef NATTER_METRICS
  GTEST_SKIP() << "this build has no --metrics";
#endif
  TempDir dir;
  const std::uint16_t metrics = testing::unused_port();
  CopiedServer server(dir, {"--metrics", "127.0.0.1:" + std::to_string(metrics)});
  ASSERT_NE(server.port, 0) << server.process->errors();
  std::atomic<bool> stop{false};
  std::atomic<int> scrapes{0};
  std::atomic<int> failed{0};
  std::thread scraper([&] {
    while (!stop) {
      ++scrapes;
      if (testing::http_get(metrics, "/metrics").status != 200) ++failed;
      std::this_thread::sleep_for(5ms);
    }
  });
  for (int round = 0; round < 2; ++round) {
    const pid_t old = server.process->pid();
    const pid_t now = server.reload();
    EXPECT_GT(now, 0) << server.process->errors();
    EXPECT_NE(now, old) << server.process->errors();
  }
  std::this_thread::sleep_for(100ms);
  stop = true;
  scraper.join();
  EXPECT_EQ(failed, 0) << "of " << scrapes << " scrapes";
  EXPECT_GT(scrapes, 10);
  const auto health = testing::http_get(metrics, "/healthz");
  EXPECT_EQ(health.status, 200);
  EXPECT_EQ(server.process->errors().find("reload failed"), std::string::npos)
      << server.process->errors();
  EXPECT_EQ(server.process->stop(SIGTERM), 0);
}

// The pid file names the program that serves: the first one, each new one
// after a reload, and nothing once it has stopped. One that cannot be written
// is refused at the start.
TEST(ServerReload, ThePidFileFollowsEachReloadAndGoesAtTheStop) {
  TempDir dir;
  const std::string pid_file = dir.file("natter-server.pid");
  const auto named = [&] {
    std::ifstream file(pid_file);
    pid_t pid = 0;
    file >> pid;
    return pid;
  };
  CopiedServer server(dir, {"--pid-file", pid_file});
  ASSERT_NE(server.port, 0) << server.process->errors();
  ASSERT_TRUE(testing::eventually([&] { return named() == server.process->pid(); }));
  struct stat file {};
  ASSERT_EQ(::stat(pid_file.c_str(), &file), 0);
  EXPECT_EQ(file.st_mode & 0777, 0644U);
  for (int round = 0; round < 2; ++round) {
    const pid_t old = server.process->pid();
    const pid_t now = server.reload();
    ASSERT_GT(now, 0) << server.process->errors();
    EXPECT_NE(now, old);
    EXPECT_EQ(named(), now) << server.process->errors();
  }
  EXPECT_EQ(server.process->stop(SIGTERM), 0);
  EXPECT_FALSE(fs::exists(pid_file)) << "the stop left the pid file";

  const auto refused = testing::run_program(
      NATTER_SERVER_BINARY,
      {.args = {"--listen", "127.0.0.1:0", "--pid-file", dir.file("missing/natter-server.pid")}});
  EXPECT_EQ(refused.status, 2);
  EXPECT_NE(refused.err.find("cannot write the pid file"), std::string::npos) << refused.err;
}

// The options file is read again at a reload: the new program takes up a
// changed rate, and a file it cannot take leaves the old one serving, with
// the line to blame in the log.
TEST(ServerReload, TakesUpAChangedOptionsFileAndRefusesABadOne) {
  TempDir dir;
  const std::string config = dir.file("natter-server.conf");
  std::ofstream(config) << "# no rate to begin with\npost-rate 0\n";
  CopiedServer server(dir, {"--config", config});
  ASSERT_NE(server.port, 0) << server.process->errors();
  const std::string endpoint = endpoint_of(server.port);
  for (int i = 0; i < 30; ++i) ASSERT_TRUE(send_message(endpoint, "free " + std::to_string(i)));
  ASSERT_EQ(testing::lines_of(history_of(server.port, 30)).size(), 30U);
  EXPECT_EQ(server.process->errors().find("slowed by --post-rate"), std::string::npos);

  std::ofstream(config) << "post-rate 1\npost-burst 1\n";
  const pid_t first = server.process->pid();
  const pid_t second = server.reload();
  ASSERT_GT(second, 0) << server.process->errors();
  EXPECT_NE(second, first);
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(send_message(endpoint, "rated " + std::to_string(i)));
  EXPECT_TRUE(server.process->wait_for_error("slowed by --post-rate", 5s))
      << server.process->errors();

  std::ofstream(config) << "post-rate 1\n\npost-burst many\n";
  const std::size_t from = server.process->errors().size();
  EXPECT_EQ(server.reload(), second) << server.process->errors();
  const std::string said = server.process->errors().substr(from);
  EXPECT_NE(said.find(config + ":3: --post-burst takes a whole number"), std::string::npos) << said;
  EXPECT_NE(said.find("reload failed: "), std::string::npos) << said;
  ASSERT_TRUE(send_message(endpoint, "still served"));
  EXPECT_TRUE(history_of(server.port, 36).ends_with("still served")) << server.process->errors();
  EXPECT_EQ(server.process->stop(SIGTERM), 0);
}

// A reload cannot change the store: an options file that names another
// history file fails it, saying so, and the old program serves on.
TEST(ServerReload, AnotherHistoryFileWaitsForARestart) {
  TempDir dir;
  const std::string config = dir.file("natter-server.conf");
  std::ofstream(config) << "history-file " << dir.file("first.txt") << "\n";
  CopiedServer server(dir, {"--config", config});
  ASSERT_NE(server.port, 0) << server.process->errors();
  ASSERT_TRUE(send_message(endpoint_of(server.port), "kept"));
  ASSERT_EQ(history_of(server.port, 1), "kept");
  std::ofstream(config) << "history-file " << dir.file("second.txt") << "\n";
  const pid_t old = server.process->pid();
  EXPECT_EQ(server.reload(), old) << server.process->errors();
  EXPECT_NE(server.process->errors().find("the store changes only at a restart"), std::string::npos)
      << server.process->errors();
  EXPECT_EQ(testing::full_history(server.port), "kept");
  EXPECT_FALSE(fs::exists(dir.file("second.txt")));
  EXPECT_EQ(server.process->stop(SIGTERM), 0);
}

// A reload with every option that opens something: the listening sockets, the
// history file, the metrics listener, the pid file and the options file. Two
// natters watch throughout: no view ends, the chat goes on, and /healthz
// answers from the new program once the old one has gone.
TEST(ServerReload, EveryOptionThatOpensSomethingSurvivesIt) {
#ifndef NATTER_METRICS
  GTEST_SKIP() << "this build has no --metrics";
#endif
  TempDir dir;
  const std::uint16_t metrics = testing::unused_port();
  const std::string config = dir.file("natter-server.conf");
  const std::string pid_file = dir.file("natter-server.pid");
  std::ofstream(config) << "metrics 127.0.0.1:" << metrics << "\npost-rate 0\n";
  CopiedServer server(
      dir, {"--history-file", dir.file("history.txt"), "--pid-file", pid_file, "--config", config});
  ASSERT_NE(server.port, 0) << server.process->errors();
  const std::string endpoint = endpoint_of(server.port);
  ASSERT_TRUE(send_message(endpoint, "before"));
  std::vector<std::unique_ptr<testing::PtyProcess>> natters;
  for (int i = 0; i < 2; ++i) {
    natters.push_back(watcher(endpoint));
    ASSERT_TRUE(natters.back()->wait_for("before\r\n> ")) << natters.back()->screen();
  }
  const pid_t old = server.process->pid();
  const pid_t now = server.reload();
  ASSERT_GT(now, 0) << server.process->errors();
  EXPECT_NE(now, old);
  EXPECT_NE(::kill(old, 0), 0) << "the old program is still there";
  EXPECT_EQ(testing::http_get(metrics, "/healthz").status, 200) << server.process->errors();
  std::ifstream named(pid_file);
  pid_t in_file = 0;
  named >> in_file;
  EXPECT_EQ(in_file, now);
  ASSERT_TRUE(send_message(endpoint, "after"));
  for (auto& natter : natters) {
    EXPECT_TRUE(natter->wait_for("before\r\nafter\r\n> ")) << natter->screen();
    EXPECT_EQ(natter->screen().find("Connection closed"), std::string::npos) << natter->screen();
  }
  EXPECT_EQ(server.process->errors().find("reload failed"), std::string::npos)
      << server.process->errors();
  EXPECT_EQ(server.process->stop(SIGTERM), 0);
}

// What stands at the server's path when a reload comes, and what the log
// must say of it.
struct Broken {
  const char* name;
  std::function<void(const std::string& path)> make;
  const char* said;
};

class BrokenProgram : public ::testing::TestWithParam<Broken> {};

TEST_P(BrokenProgram, LeavesTheOldServerServingWithEverythingItHeld) {
  TempDir dir;
  CopiedServer server(dir, {"--post-rate", "0"});
  ASSERT_NE(server.port, 0);
  const std::string endpoint = endpoint_of(server.port);
  ASSERT_TRUE(send_message(endpoint, "before").has_value());
  auto natter = watcher(endpoint);
  ASSERT_TRUE(natter->wait_for("before")) << natter->screen();  // and now held

  server.install(GetParam().make);
  const pid_t old = server.process->pid();
  EXPECT_EQ(server.reload(), old) << server.process->errors();
  EXPECT_NE(server.process->errors().find(std::string("reload failed: ") + server.program),
            std::string::npos)
      << server.process->errors();
  EXPECT_NE(server.process->errors().find(GetParam().said), std::string::npos)
      << server.process->errors();
  EXPECT_NE(server.process->errors().find("; serving on"), std::string::npos);
  ASSERT_TRUE(send_message(endpoint, "after").has_value());
  EXPECT_TRUE(natter->wait_for("after")) << natter->screen();
  EXPECT_EQ(natter->screen().find("Connection closed"), std::string::npos) << natter->screen();
  EXPECT_EQ(history_when(server.port, "before\nafter"), "before\nafter");

  // The real program back: the next reload takes.
  server.install([](const std::string& path) { fs::copy_file(NATTER_SERVER_BINARY, path); });
  const pid_t now = server.reload();
  EXPECT_GT(now, 0);
  EXPECT_NE(now, old) << server.process->errors();
  EXPECT_EQ(testing::full_history(server.port), "before\nafter");
  ASSERT_TRUE(send_message(endpoint, "upgraded").has_value());
  EXPECT_TRUE(natter->wait_for("upgraded")) << natter->screen();
  EXPECT_EQ(natter->screen().find("Connection closed"), std::string::npos) << natter->screen();
  EXPECT_EQ(server.process->stop(SIGTERM), 0);
}

INSTANTIATE_TEST_SUITE_P(
    AtThePath, BrokenProgram,
    ::testing::Values(
        Broken{"Truncated",
               [](const std::string& path) {
                 std::ifstream whole(NATTER_SERVER_BINARY, std::ios::binary);
                 std::string head(std::size_t{64} * 1024, '\0');
                 whole.read(head.data(), static_cast<std::streamsize>(head.size()));
                 std::ofstream(path, std::ios::binary) << head;
                 fs::permissions(path, fs::perms::owner_all);
               },
               ""},  // the exec fails, or the program dies at once: either says why
        Broken{"NotExecutable",
               [](const std::string& path) {
                 fs::copy_file(NATTER_SERVER_BINARY, path);
                 fs::permissions(path, fs::perms::owner_read | fs::perms::owner_write);
               },
               "cannot be executed: Permission denied"},
        Broken{"ExitsAtOnce", [](const std::string& path) { write_script(path, "exit 1"); },
               "ended before it was ready: exited with status 1"},
        Broken{"CrashesAtStart",
               [](const std::string& path) { write_script(path, "kill -SEGV $$"); },
               "ended before it was ready: was killed by signal 11"},
        Broken{"NeverReady", [](const std::string& path) { write_script(path, "exec sleep 60"); },
               "was not ready within 5 s"}),
    [](const auto& info) { return std::string(info.param.name); });

// --- The service manager -----------------------------------------------------------

TEST(ServerReload, TellsTheServiceManagerOfTheReloadAndTheNewMainProcessNeverAStop) {
  TempDir dir;
  const std::string path = dir.file("notify");
  testing::NotifyListener notify(path);
  ASSERT_TRUE(notify.bound);
  BackgroundProcess server("/bin/sh", {"-c", "NOTIFY_SOCKET=" + path + R"( exec "$0" "$@")",
                                       NATTER_SERVER_BINARY, "--listen", "127.0.0.1:0"});
  std::string& said = notify.said;
  const auto listen_for = [&](const std::string& needle, std::chrono::milliseconds limit) {
    return notify.listen_for(needle, limit);
  };
  ASSERT_TRUE(listen_for("READY=1", 5s)) << said;
  ASSERT_TRUE(server.wait_for_error("listening on") && server.wait_for_error("\n"));
  said.clear();
  const std::size_t from = server.errors().size();
  ASSERT_EQ(::kill(server.pid(), SIGHUP), 0);
  const pid_t now = testing::follow_reload(server, from);
  ASSERT_GT(now, 0) << server.errors();
  ASSERT_TRUE(listen_for("MAINPID=" + std::to_string(now) + "\nREADY=1", 5s)) << said;
  const auto reloading = said.find("RELOADING=1\nMONOTONIC_USEC=");
  EXPECT_NE(reloading, std::string::npos) << said;
  EXPECT_LT(reloading, said.find("MAINPID=")) << said;
  (void)listen_for("never said", 500ms);  // the old one answers what it held and leaves
  EXPECT_EQ(said.find("STOPPING=1"), std::string::npos) << said;

  ::kill(now, SIGTERM);
  EXPECT_TRUE(listen_for("STOPPING=1", 5s)) << said;
  EXPECT_EQ(server.wait_exit(5s), 0);
}

}  // namespace
}  // namespace natter
