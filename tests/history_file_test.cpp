// The history file: it survives restarts and kill -9 with every line anyone
// was shown, keeps one writer, cuts a torn last line, and refuses posts on a
// full disk or an unwritable file without losing what it has.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <thread>

#include "client/read_messages.h"
#include "client/send_message.h"
#include "support/lines.h"
#include "support/ports.h"
#include "support/server_process.h"
#include "support/temp_dir.h"

namespace natter {
namespace {

using ServerProcess = testing::ServerProcess;
using testing::BackgroundProcess;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

using testing::TempDir;

// A file that can't be opened reads as an empty string, so it fails a comparison instead of
// throwing.
std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

void write_file(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

using testing::lines_of;

TEST_F(ServerProcess, HistoryFileSurvivesARestartAndReadsAsText) {
  TempDir dir;
  const std::string path = dir.file("history");
  start({"--history-file", path});
  post("hello");
  post("multi\nline");
  ASSERT_TRUE(history_becomes("hello\nmulti line"));
  // In the file each line ends in a line feed, while the served history has them only between
  // lines. The line feed inside the second post became a space, which keeps one post on one line.
  EXPECT_EQ(read_file(path), "hello\nmulti line\n");
  EXPECT_EQ(server_->stop(SIGTERM), 0);

  start({"--history-file", path});
  EXPECT_EQ(history(), "hello\nmulti line");
  post("again");
  EXPECT_TRUE(history_becomes("hello\nmulti line\nagain"));

  // One writer: a second server on the same file refuses to start.
  const auto second = testing::run_program(
      NATTER_SERVER_BINARY, {.args = {"--listen", "127.0.0.1:0", "--history-file", path}});
  // Port 0 lets the system pick a free port, so the refusal can't come from a clash of addresses.
  EXPECT_EQ(second.status, 2);
  EXPECT_EQ(second.err,
            "natter-server: history file " + path + ": in use by another natter-server\n");
}

TEST_F(ServerProcess, HistoryFileStartsFromItsTailAndCutsATornLastLine) {
  TempDir dir;
  const std::string path = dir.file("history");
  std::string text;
  for (int i = 0; i < 5000; ++i) text += "line " + std::to_string(i) + "\n";
  write_file(path, text + "half a li");
  start({"--history-file", path, "--keep-lines", "100"});
  ASSERT_TRUE(server_->wait_for_error("cut 9 bytes of a last line that had no line feed"));
  const std::string tail = full_history();
  EXPECT_TRUE(tail.starts_with("line 4900\n")) << tail.substr(0, 40);
  EXPECT_TRUE(tail.ends_with("line 4999")) << tail.substr(tail.size() - 40);
  EXPECT_EQ(lines_of(tail).size(), 100U);
  // The limit on kept lines bounds what is served, not what is stored: all 5000 lines are still in
  // the file.
  EXPECT_EQ(read_file(path), text) << "more than the torn line was changed";
}

TEST_F(ServerProcess, AnotherWritersLineWithoutALineFeedNeverJoinsTheNextPost) {
  TempDir dir;
  const std::string path = dir.file("history");
  start({"--history-file", path});
  post("ours");
  ASSERT_TRUE(history_becomes("ours"));
  // The stream closes at the end of the statement, so the four bytes are in the file before the
  // next post. Appended straight after them, that post would read "tornafter torn".
  std::ofstream(path, std::ios::app | std::ios::binary) << "torn";  // while it runs
  post("after torn");
  ASSERT_TRUE(history_becomes("ours\nafter torn")) << server_->errors();
  EXPECT_TRUE(server_->wait_for_error("cut 4 bytes of a last line that had no line feed"))
      << server_->errors();
  EXPECT_EQ(read_file(path), "ours\nafter torn\n");
  EXPECT_EQ(server_->stop(SIGTERM), 0);
  // And a restart serves the same.
  start({"--history-file", path});
  EXPECT_EQ(full_history(), "ours\nafter torn");
}

// Posters post numbered lines and watchers record what they are shown while
// the server is killed with SIGKILL and restarted on the same file.
TEST(HistoryFileCrash, EveryLineShownSurvivesKillNine) {
  TempDir dir;
  const std::string path = dir.file("history");
  // The port is fixed before the first start, since the posters and watchers keep one endpoint
  // across the restarts.
  const std::uint16_t port = testing::unused_port();
  const std::string endpoint = "127.0.0.1:" + std::to_string(port);
  const std::vector<std::string> args = {"--listen",     endpoint, "--history-file", path,
                                         "--keep-lines", "100000", "--post-rate",    "0"};
  auto server = std::make_unique<BackgroundProcess>(NATTER_SERVER_BINARY, args);
  ASSERT_TRUE(server->wait_for_error("listening on"));

  std::atomic<bool> stop{false};
  std::vector<std::thread> threads;
  threads.reserve(5);
  for (int p = 0; p < 3; ++p) {
    threads.emplace_back([&, p] {
      for (int i = 0; !stop; ++i) {
        // A line such as "p1 42" names its poster and its number. It is sent again until a send
        // succeeds, so a send that reports failure must have stored nothing, or the line would be
        // found twice below.
        const std::string line = "p" + std::to_string(p) + " " + std::to_string(i);
        while (!stop && !send_message(endpoint, line)) std::this_thread::sleep_for(5ms);
      }
    });
  }
  std::mutex seen_mutex;
  std::vector<std::vector<std::string>> seen;
  for (int w = 0; w < 2; ++w) {
    threads.emplace_back([&] {
      while (!stop) {
        const auto lines = read_messages(endpoint, 1s);
        if (!lines) {
          std::this_thread::sleep_for(5ms);
          continue;
        }
        std::lock_guard lock(seen_mutex);
        seen.push_back(lines_of(std::string(lines->joined())));
      }
    });
  }
  std::mt19937 random(12345);
  for (int kill = 0; kill < 6; ++kill) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100 + random() % 300));
    ::kill(server->pid(), SIGKILL);
    // The assignment below builds the new process before it destroys the old object, so this wait
    // is what gives the old server time to let go of the port and the file.
    server->wait_exit(5s);
    server = std::make_unique<BackgroundProcess>(NATTER_SERVER_BINARY, args);
    ASSERT_TRUE(server->wait_for_error("listening on")) << server->errors();
  }
  // Go on until the file and the screens hold enough to judge by: a sanitizer
  // build on two cores spends most of the kills starting up again.
  const auto shown = [&] {
    std::lock_guard lock(seen_mutex);
    return std::count_if(seen.begin(), seen.end(), [](const auto& view) { return !view.empty(); });
  };
  const auto enough = Clock::now() + 20s;
  // Both counts must be met: 51 stored lines with 10 non-empty views still waits. After 20 seconds
  // the wait ends anyway, and the expectations below report what was short.
  while ((lines_of(read_file(path)).size() <= 50 || shown() <= 10) && Clock::now() < enough)
    std::this_thread::sleep_for(20ms);
  stop = true;
  // From here on seen is read without its lock, and the file is read after the server's exit, so
  // neither changes during the check.
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(server->stop(SIGTERM), 0);

  const std::vector<std::string> stored = lines_of(read_file(path));
  std::map<std::string, std::size_t> position;
  std::map<int, int> last;
  for (std::size_t i = 0; i < stored.size(); ++i) {
    const std::string& line = stored[i];
    ASSERT_TRUE(position.emplace(line, i).second) << "doubled: " << line;
    int poster = -1;
    int number = -1;
    const auto space = line.find(' ');
    ASSERT_TRUE(line.size() > 1 && line[0] == 'p' && space != std::string::npos)
        << "torn: " << line;
    std::from_chars(line.data() + 1, line.data() + space, poster);
    std::from_chars(line.data() + space + 1, line.data() + line.size(), number);
    // Numbers may skip but not go back: a post accepted just before a kill can be lost if nobody
    // was shown it.
    ASSERT_TRUE(!last.contains(poster) || number > last[poster]) << "out of order: " << line;
    last[poster] = number;
  }
  EXPECT_GT(stored.size(), 50U);
  std::size_t views = 0;
  for (const auto& view : seen) {
    if (view.empty()) continue;
    ++views;
    // A view is a run of consecutive lines of the file.
    const auto first = position.find(view.front());
    ASSERT_NE(first, position.end()) << "shown, then lost: " << view.front();
    for (std::size_t j = 0; j < view.size(); ++j) {
      ASSERT_LT(first->second + j, stored.size()) << "shown, then lost: " << view[j];
      ASSERT_EQ(stored[first->second + j], view[j]) << "shown, then lost or reordered";
    }
  }
  EXPECT_GT(views, 10U);
}

bool can_mount() {
  // Root alone isn't enough, as a container can deny it new namespaces, so one is tried.
  return ::geteuid() == 0 &&
         testing::run_program("/usr/bin/unshare", {.args = {"-m", "true"}}).status == 0 &&
         ::access("/usr/bin/prlimit", X_OK) == 0;
}

// The server in a mount namespace of its own, on a 64 KiB tmpfs.
TEST(HistoryFileDisk, AFullDiskOrAnUnwritableFileRefusesPostsAndKeepsServing) {
  if (!can_mount()) GTEST_SKIP() << "needs root, mount namespaces (unshare -m) and prlimit";
  TempDir dir;
  const std::uint16_t port = testing::unused_port();
  const std::string endpoint = "127.0.0.1:" + std::to_string(port);
  // Both unshare and the shell's exec replace the process they run in, so server.pid() is the
  // server's own, as the /proc path, prlimit and SIGTERM need. Private propagation keeps the mount
  // out of the test's namespace.
  const std::string script = "mount -t tmpfs -o size=64k natter-test " + dir.path() +
                             " && exec " NATTER_SERVER_BINARY " --listen " + endpoint +
                             " --history-file " + dir.file("history") +
                             " --max-post 30000 --post-rate 0";
  BackgroundProcess server("/usr/bin/unshare",
                           {"-m", "--propagation", "private", "sh", "-c", script});
  ASSERT_TRUE(server.wait_for_error("listening on")) << server.errors();
  // The tmpfs is mounted just in the server's namespace, so the file is reached through the
  // server's root.
  const std::string inside =
      "/proc/" + std::to_string(server.pid()) + "/root" + dir.file("history");
  const auto history = [&] {
    const auto lines = read_messages(endpoint, 2s);
    return lines ? std::string(lines->joined()) : std::string("(failed)");
  };
  const auto eventually = [&](const std::string& text) {
    for (int i = 0; i < 200; ++i) {
      if (history() == text) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  };

  const std::string big(20'000, 'b');
  // Each post takes 20,001 bytes with its line feed: three make 60,003, and a fourth would need
  // 80,004 of the 65,536 there are. Its send still succeeds, so the refusal shows in the error
  // output and the history, not to the sender.
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(send_message(endpoint, big).has_value());
  ASSERT_TRUE(server.wait_for_error("No space left on device"));
  std::string expected = big + "\n" + big + "\n" + big;
  ASSERT_TRUE(eventually(expected)) << history().size();
  EXPECT_EQ(read_file(inside), expected + "\n") << "a refused post left bytes behind";
  // Six bytes with the line feed fit in the 5,533 that are left.
  ASSERT_TRUE(send_message(endpoint, "small").has_value());
  expected += "\nsmall";
  EXPECT_TRUE(eventually(expected)) << "posts that fit were refused after the disk filled";

  // Made unwritable underneath the running server: a file size limit at the
  // file's length fails every append (a read-only remount is refused while
  // the file is open for writing, and an immutable flag spares open files).
  const auto limit_file_size = [&](const std::string& limits) {
    return testing::run_program("/usr/bin/prlimit", {.args = {"--pid", std::to_string(server.pid()),
                                                              "--fsize=" + limits}})
        .status;
  };
  // The file is one byte longer than the served text, for its last line feed: 60,008 + 1. A write
  // past the soft limit also raises SIGXFSZ, which by default ends a process, so the server has to
  // survive the signal as well as the error.
  ASSERT_EQ(limit_file_size(std::to_string(expected.size() + 1) + ":unlimited"), 0);
  ASSERT_TRUE(send_message(endpoint, "on an unwritable file").has_value());
  ASSERT_TRUE(server.wait_for_error("File too large"));
  ASSERT_EQ(limit_file_size("unlimited:unlimited"), 0);
  ASSERT_TRUE(send_message(endpoint, "writable again").has_value());
  // The post made under the limit is dropped, not kept for later, so it is missing here.
  expected += "\nwritable again";
  EXPECT_TRUE(eventually(expected));
  EXPECT_EQ(read_file(inside), expected + "\n");
  EXPECT_EQ(server.stop(SIGTERM), 0);
}

}  // namespace
}  // namespace natter
