// The history file over an operator's year, with real processes: a bound on
// its size, SIGKILL while it is compacted, logrotate's two styles, sed -i,
// and Redis entries deleted by hand, all while posts go on.
#include <gtest/gtest.h>
#include <hiredis/hiredis.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <fstream>
#include <iterator>
#include <map>
#include <set>
#include <thread>

#include "server/store/redis/redis_connection.h"
#include "support/chat_server.h"
#include "support/lines.h"
#include "support/memory.h"
#include "support/raw_client.h"
#include "support/redis_process.h"
#include "support/server_process.h"
#include "support/subprocess.h"
#include "support/temp_dir.h"

namespace natter {
namespace {

using testing::eventually;
using testing::RawClient;
using namespace std::chrono_literals;

using testing::read_file;
constexpr auto post_from = testing::post_and_close;

// A failed stat gives 0, so a missing file can't be told from an empty one and passes any upper
// bound on the size. Where that matters, the file's text is checked as well.
std::uint64_t file_size(const std::string& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 ? static_cast<std::uint64_t>(info.st_size) : 0;
}

// Lines "NAME N": for each name, the numbers seen, which must rise by one.
struct Numbered {
  std::map<std::string, std::vector<int>> by_name;
  std::size_t lines = 0;
  bool whole = true;  // no line broken or twice
};
// Splits each line at its last space, so a name may hold spaces itself: "backed up 7" goes under
// "backed up" as 7. Lines without a space are skipped. A repeated or unreadable line fails the
// running test at once through ADD_FAILURE, and the scan goes on, so one run reports them all.
Numbered numbered(const std::string& text) {
  Numbered seen;
  std::set<std::string> once;
  for (const std::string& line : testing::lines_of(text)) {
    const auto space = line.rfind(' ');
    if (space == std::string::npos) continue;
    if (!once.insert(line).second) {
      seen.whole = false;
      ADD_FAILURE() << "twice: " << line;
    }
    // std::stoi throws when the text after the space doesn't start with a number or doesn't fit an
    // int; both count as a broken line.
    try {
      seen.by_name[line.substr(0, space)].push_back(std::stoi(line.substr(space + 1)));
    } catch (...) {
      seen.whole = false;
      ADD_FAILURE() << "broken: " << line;
    }
    ++seen.lines;
  }
  return seen;
}
// Each number greater than the one before: posts a kill cut off leave gaps.
bool increasing(const std::vector<int>& numbers) {
  // Starting at 1 lets an empty list or a single number pass, so a caller that needs lines to be
  // there has to check that separately.
  for (std::size_t i = 1; i < numbers.size(); ++i)
    if (numbers[i] <= numbers[i - 1]) return false;
  return true;
}
// Stricter than increasing(): {4, 5, 6} passes and {4, 6} does not. The first number may be
// anything, since a bounded file loses its oldest lines.
bool rising(const std::vector<int>& numbers) {
  for (std::size_t i = 1; i < numbers.size(); ++i)
    if (numbers[i] != numbers[i - 1] + 1) return false;
  return true;
}

// Runs the server on a history file in a directory that belongs to the fixture. The file therefore
// outlives a server that is stopped or killed, and the next start_on_file() in the same test picks
// up what the last one left.
class HistoryLife : public testing::ServerProcess {
 protected:
  std::string file() const { return dir_.file("history.txt"); }
  void start_on_file(std::vector<std::string> extra = {}) {
    extra.insert(extra.end(), {"--history-file", file()});
    start(extra);
  }
  // Compares whole lines, because a search for "early 1" in the full text would also find "early
  // 10". A line that has moved out of the kept tail counts as not served.
  bool serves(const std::string& line) {
    for (const std::string& kept : testing::lines_of(full_history()))
      if (kept == line) return true;
    return false;
  }
  bool served_soon(const std::string& line, std::chrono::milliseconds limit = 5s) {
    return eventually([&] { return serves(line); }, limit);
  }
  testing::TempDir dir_;
};

TEST_F(HistoryLife, ThirtyThousandPostsUnderAMebibyteBoundLeaveAtMostTwoAndARestartGoesOn) {
  // Under a sanitizer each post costs several times more: fewer, under a
  // smaller bound, so that the file still goes through it many times.
  constexpr std::uint64_t kBound = testing::kSanitized ? 192 << 10 : 1 << 20;
  constexpr int kEach = testing::kSanitized ? 2'000 : 10'000;
  start_on_file({"--history-max-bytes", std::to_string(kBound), "--keep-lines", "1000"});
  // Pads each line to about 93 bytes. In the plain build 30,000 of them come to some 2.8 MB, and
  // under a sanitizer 6,000 come to about 555 KB. Both are more than twice their bound, so a file
  // that was never compacted would fail the size check below.
  const std::string padding(80, '.');
  std::vector<std::thread> posters;
  posters.reserve(3);
  for (int t = 0; t < 3; ++t) {
    posters.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i)
        post_from(port_, nullptr, "poster" + std::to_string(t) + padding + " " + std::to_string(i));
    });
  }
  // Each poster's last line is in the file (the served tail may have moved
  // past one that finished early).
  std::uint64_t largest = 0;
  const auto stored = [&] {
    largest = std::max(largest, file_size(file()));
    const std::string text = read_file(file());
    for (int t = 0; t < 3; ++t)
      if (text.find("poster" + std::to_string(t) + padding + " " + std::to_string(kEach - 1) +
                    "\n") == std::string::npos)
        return false;
    return true;
  };
  for (auto& poster : posters) poster.join();
  ASSERT_TRUE(eventually(stored, 30s)) << server_->errors();
  // Polled, not read once, since a compaction may still be going on when the last lines arrive.
  EXPECT_TRUE(eventually([&] { return file_size(file()) <= 2 * kBound; }, 3s)) << file_size(file());
  // While posting, past twice the bound by at most what a compaction's
  // copying lets through.
  EXPECT_LE(largest, 3 * kBound);
  // Served: the file's newest 1,000 lines, once the last batch is shown.
  const auto newest = [&] {
    // Builds the text as the server replies with it: lines joined by newlines, with none after the
    // last. With 1,200 lines in the file it starts at index 200; with 1,000 or fewer it starts at
    // 0.
    const auto lines = testing::lines_of(read_file(file()));
    std::string text;
    for (std::size_t i = lines.size() > 1000 ? lines.size() - 1000 : 0; i < lines.size(); ++i)
      text += (text.empty() ? "" : "\n") + lines[i];
    return text;
  };
  ASSERT_TRUE(eventually([&] { return full_history() == newest(); }, 5s));
  const std::string before = full_history();
  // Stopped before the file is checked, so that nothing can write to it between the checks and the
  // restart.
  ASSERT_EQ(server_->stop(SIGTERM), 0) << server_->errors();
  const Numbered in_file = numbered(read_file(file()));
  EXPECT_TRUE(in_file.whole);
  for (const auto& [name, numbers] : in_file.by_name) {
    // No post may be missing here, as the server was never killed: whatever compaction kept of a
    // poster must be an unbroken run up to its last number.
    EXPECT_TRUE(rising(numbers)) << name;
    EXPECT_EQ(numbers.back(), kEach - 1) << name;
  }
  // The same --keep-lines as before, or the two replies could differ in length alone.
  start_on_file({"--history-max-bytes", std::to_string(kBound), "--keep-lines", "1000"});
  EXPECT_EQ(full_history(), before) << "a restart shows the chat as it was";
  EXPECT_EQ(testing::lines_of(before).size(), 1000u);
}

TEST_F(HistoryLife, FiveKillsWhilePostingThroughTheBoundLeaveAWholeFileEachTime) {
  const std::string name = std::string(60, '-') + "line";
  // Goes on across the rounds, so numbers keep growing through a file that five servers write in
  // turn. Only the poster thread touches it, and each round joins that thread before the next
  // starts one, so it needs no atomic.
  int next = 0;
  int shown_rounds = 0;
  for (int round = 0; round < 5; ++round) {
    start_on_file({"--history-max-bytes", "65536", "--keep-lines", "200"});
    if (round > 0) {
      // Restarted, it serves the file's newest line (posts stored after
      // the last one seen may have pushed that out of the 200 kept).
      const auto in_file = testing::lines_of(read_file(file()));
      const auto served = testing::lines_of(full_history());
      ASSERT_FALSE(in_file.empty());
      ASSERT_FALSE(served.empty());
      EXPECT_EQ(served.back(), in_file.back()) << "round " << round;
    }
    std::atomic<bool> posting{true};
    std::thread poster([&] {
      // Long enough lines that each round goes through the bound.
      while (posting)
        post_from(port_, nullptr, std::string(60, '-') + "line " + std::to_string(next++));
    });
    // Waits 300, 470, 640, 810 and 980 ms, so that the kills fall at different points of the
    // file's growth.
    std::this_thread::sleep_for(std::chrono::milliseconds(300 + 170 * round));
    // What a natter was shown last, just before the kill: from a whole
    // reply, since one cut short while posts pour in was shown to nobody.
    std::string last_shown;
    // Stops at the first whole reply. If 20 attempts bring none, or the reply has no lines,
    // last_shown stays empty and this round skips the check that depends on it.
    for (int attempt = 0; attempt < 20; ++attempt) {
      const auto whole = testing::whole_history(port_);
      if (!whole) continue;
      const auto lines = testing::lines_of(*whole);
      if (!lines.empty()) last_shown = lines.back();
      break;
    }
    ::kill(server_->pid(), SIGKILL);
    (void)server_->wait_exit(5s);
    // Cleared only after the server is dead, so the kill lands while posts are coming in. Posts
    // made from then on use up numbers that are never stored, which is why the file is held to
    // increasing() and not to rising().
    posting = false;
    poster.join();
    // Read before the next round starts a server on it, so this is the file exactly as the kill
    // left it.
    const std::string text = read_file(file());
    ASSERT_FALSE(text.empty());
    EXPECT_EQ(text.back(), '\n') << "round " << round << ": a torn last line";
    Numbered seen = numbered(text);
    EXPECT_TRUE(seen.whole) << "round " << round;
    EXPECT_TRUE(increasing(seen.by_name[name])) << "round " << round;
    // The line shown last is in the file, unless the posts stored after it
    // (the poster goes on until the kill) pushed it out of the kept lines
    // and the bound: then the 200 kept after it are there.
    if (!last_shown.empty()) {
      ++shown_rounds;
      const int shown = std::stoi(last_shown.substr(last_shown.rfind(' ') + 1));
      const auto& numbers = seen.by_name[name];
      const auto newer =
          std::count_if(numbers.begin(), numbers.end(), [&](int number) { return number > shown; });
      // For example, if 812 was shown last and the file now begins at 900 and ends at 1150, the
      // line is gone but 251 newer ones are there, which is more than the 200 of --keep-lines.
      EXPECT_TRUE(text.find(last_shown + "\n") != std::string::npos || newer >= 200)
          << "round " << round << ": " << last_shown << " lost, " << newer << " newer kept";
    }
    // 327,680 bytes, five times the bound: a kill can come before a compaction has brought the
    // file down.
    EXPECT_LE(file_size(file()), 4u * 65536 + 65536);
  }
  EXPECT_GT(shown_rounds, 0) << "no whole reply in any round";
}

// logrotate with a configuration of the test's own, as root would run it.
int logrotate(const testing::TempDir& dir, const std::string& file, const std::string& style) {
  // The configuration and the state file both lie in the test's directory, so the system's own
  // logrotate setup is neither read nor changed. --force rotates whatever the file's size or age.
  const std::string config = dir.file("logrotate.conf");
  // The stream is a temporary, destroyed at the end of this statement, so the text is written out
  // and the file closed before logrotate opens it.
  std::ofstream(config) << file << " {\n  rotate 5\n  " << style << "\n  missingok\n}\n";
  return testing::run_program(
             "/usr/sbin/logrotate",
             {.args = {"--force", "--state", dir.file("logrotate.state"), config}, .limit = 20s})
      .status;
}

// The parameter is the logrotate directive itself. "create" renames the file and puts a new one at
// the path, so a descriptor already open follows the old file; "copytruncate" copies the file and
// then cuts the same one to nothing.
class Rotation : public HistoryLife, public ::testing::WithParamInterface<const char*> {};

TEST_P(Rotation, EveryLineIsInTheRotatedOrTheCurrentFileAndNoneIsRefused) {
  if (::access("/usr/sbin/logrotate", X_OK) != 0) GTEST_SKIP() << "needs logrotate";
  start_on_file();
  std::atomic<int> posted{0};
  std::thread poster([&] {
    for (int i = 0; i < 3000; ++i) {
      post_from(port_, "127.0.0.3", "rotated " + std::to_string(i));
      posted = i + 1;
      // Keeps the poster busy during the rotation: from post 1,000 on, these pauses alone add up
      // to about 400 ms.
      if (i % 100 == 99) std::this_thread::sleep_for(20ms);
    }
  });
  while (posted < 1000) std::this_thread::sleep_for(5ms);
  ASSERT_EQ(logrotate(dir_, file(), GetParam()), 0);
  poster.join();
  ASSERT_TRUE(served_soon("rotated 2999"));
  const std::string current = read_file(file());
  const std::string rotated = read_file(file() + ".1");
  EXPECT_FALSE(rotated.empty()) << "logrotate rotated nothing";
  std::set<int> found;
  // Each file is parsed on its own, because a line present in both would be reported as twice if
  // they were joined. The set then counts such a line once.
  for (const std::string* text : {&rotated, &current}) {
    Numbered seen = numbered(*text);
    for (const int number : seen.by_name["rotated"]) found.insert(number);
  }
  int lost = 0;
  for (int i = 0; i < 3000; ++i) lost += found.contains(i) ? 0 : 1;
  EXPECT_EQ(lost, 0) << server_->errors();
  EXPECT_EQ(server_->errors().find("refused"), std::string::npos) << server_->errors();
  // The current file goes on: a restart shows the chat as it was.
  const std::string before = full_history();
  ASSERT_EQ(server_->stop(SIGTERM), 0) << server_->errors();
  start_on_file();
  EXPECT_EQ(full_history(), before);
  post_from(port_, "127.0.0.3", "after the restart");
  EXPECT_TRUE(served_soon("after the restart"));
  EXPECT_NE(read_file(file()).find("after the restart\n"), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Logrotate, Rotation, ::testing::Values("create 0600", "copytruncate"),
                         [](const auto& info) {
                           // Test names may hold only letters, digits and underscores, so "create
                           // 0600" can't serve as one. Both directives begin with 'c'; the second
                           // letter tells them apart.
                           return std::string(info.param[0] == 'c' && info.param[1] == 'r'
                                                  ? "RenameAndCreate"
                                                  : "CopyTruncate");
                         });

// sed -i writes a copy and renames it over the path, so lines appended to the old file meanwhile
// are not in the copy. The test edits while posts go on and wants the deleted line gone and all
// 900 others kept, in order.
TEST_F(HistoryLife, AnEditBySedInPlaceLeavesEveryScreenAndLosesNoOtherLine) {
  start_on_file();
  post_from(port_, "127.0.0.2", "early 0");
  post_from(port_, "127.0.0.2", "ABUSE: something nobody should read");
  post_from(port_, "127.0.0.2", "early 1");
  ASSERT_TRUE(served_soon("early 1"));
  std::atomic<int> posted{0};
  std::thread poster([&] {
    for (int i = 0; i < 900; ++i) {
      post_from(port_, "127.0.0.3", "edited " + std::to_string(i));
      posted = i + 1;
      // Makes 900 posts last at least 1.8 s. The edit starts after about 300 of them, so it falls
      // well inside the posting.
      std::this_thread::sleep_for(2ms);
    }
  });
  while (posted < 300) std::this_thread::sleep_for(5ms);
  // Taken before sed runs, so the 2.5 s allowed below include the edit itself.
  const auto edited = std::chrono::steady_clock::now();
  ASSERT_EQ(testing::run_program("/bin/sed", {.args = {"-i", "/ABUSE/d", file()}}).status, 0);
  EXPECT_TRUE(eventually([&] { return full_history().find("ABUSE") == std::string::npos; }, 2s));
  EXPECT_LE(std::chrono::steady_clock::now() - edited, 2500ms);
  poster.join();
  ASSERT_TRUE(served_soon("edited 899")) << server_->errors() << full_history().substr(0, 200);
  EXPECT_TRUE(server_->wait_for_error("was replaced by an edited copy")) << server_->errors();
  // What is served and what is stored are held to the same checks, since either could be right
  // without the other. An ABUSE line left over would also show up as broken, as "read" is no
  // number.
  for (const std::string& text : {full_history(), read_file(file())}) {
    Numbered seen = numbered(text);
    EXPECT_TRUE(seen.whole);
    EXPECT_EQ(seen.by_name["edited"].size(), 900u);
    EXPECT_TRUE(rising(seen.by_name["edited"]));
    EXPECT_EQ(seen.by_name["early"], (std::vector<int>{0, 1}));
    EXPECT_EQ(text.find("ABUSE"), std::string::npos);
  }
}

TEST_F(HistoryLife, ADirectoryAtThePathRefusesPostsLoudly) {
  start_on_file();
  post_from(port_, "127.0.0.2", "before");
  ASSERT_TRUE(served_soon("before"));
  ASSERT_EQ(::rename(file().c_str(), dir_.file("away.txt").c_str()), 0);
  ASSERT_EQ(::mkdir(file().c_str(), 0700), 0);
  EXPECT_TRUE(server_->wait_for_error("is no longer a regular file", 3s)) << server_->errors();
  post_from(port_, "127.0.0.2", "refused");
  EXPECT_TRUE(server_->wait_for_error("post refused", 3s)) << server_->errors();
  // Once a file is there again, posts are stored there.
  ASSERT_EQ(::rmdir(file().c_str()), 0);
  // The test only removes the directory and puts no file back, so it is up to the server to have
  // somewhere to store posts again.
  EXPECT_TRUE(server_->wait_for_error("posts are stored again", 5s)) << server_->errors();
  post_from(port_, "127.0.0.2", "stored again");
  EXPECT_TRUE(served_soon("stored again"));
}

TEST_F(HistoryLife, ACopyMadeWhileServingRestoresColdAndTheStartSaysSo) {
  start_on_file();
  std::atomic<bool> posting{true};
  int next = 0;
  std::thread poster([&] {
    while (posting) post_from(port_, nullptr, "backed up " + std::to_string(next++));
  });
  std::this_thread::sleep_for(300ms);
  // The backup, as the README gives it: a plain copy, while posts go on.
  ASSERT_EQ(testing::run_program("/bin/cp", {.args = {file(), dir_.file("backup.txt")}}).status, 0);
  // Lets more posts in after the copy, so that the backup is older than the file it will replace.
  std::this_thread::sleep_for(200ms);
  posting = false;
  poster.join();
  ASSERT_EQ(server_->stop(SIGTERM), 0) << server_->errors();
  // The restore: the copy back over the file, with the server stopped.
  ASSERT_EQ(testing::run_program("/bin/cp", {.args = {dir_.file("backup.txt"), file()}}).status, 0);
  start_on_file();
  EXPECT_TRUE(server_->wait_for_error("restored from a backup")) << server_->errors();
  const std::string copy = read_file(dir_.file("backup.txt"));
  // "backed up 7\nbacked u" becomes "backed up 7\n". A copy without any newline gives an empty
  // string, because npos + 1 wraps to 0.
  const std::string whole =
      copy.substr(0, copy.rfind('\n') + 1);  // a copy may end in part of a line
  Numbered seen = numbered(full_history());
  EXPECT_TRUE(seen.whole);
  EXPECT_TRUE(rising(seen.by_name["backed up"]));
  // Compared before anything new is posted, as the next post would make the file longer than the
  // backup.
  EXPECT_EQ(read_file(file()), whole) << "the restored file, its torn line cut";
  post_from(port_, nullptr, "after the restore");
  EXPECT_TRUE(served_soon("after the restore"));
}

// Both servers use one Redis, so a post made through one has to reach the other by way of the
// stream. The callers check that each port is not 0 before they post.
std::vector<testing::ChatServer> two_servers_on(const testing::RedisProcess& redis) {
  std::vector<testing::ChatServer> servers;
  servers.reserve(2);
  for (int i = 0; i < 2; ++i)
    servers.push_back(testing::start_chat_server({"--redis", redis.endpoint()}));
  return servers;
}

TEST(RedisFollowing, AStreamRestoredFromADumpIsServedAsItIsWithinTwoSeconds) {
  testing::RedisProcess redis;
  ASSERT_TRUE(redis.start());
  const std::vector<testing::ChatServer> servers = two_servers_on(redis);
  for (const auto& server : servers) ASSERT_NE(server.port, 0) << server.process->errors();
  post_from(servers[0].port, nullptr, "in the dump");
  ASSERT_TRUE(
      eventually([&] { return testing::full_history(servers[1].port) == "in the dump"; }, 5s));
  auto dump = redis.command({"DUMP", "natter:history"});
  ASSERT_TRUE(dump && (*dump)->type == REDIS_REPLY_STRING);
  // A dump is binary and may hold zero bytes, so the string is built with the reply's length.
  const std::string saved((*dump)->str, (*dump)->len);
  post_from(servers[1].port, nullptr, "after the dump");
  for (const auto& server : servers)
    ASSERT_TRUE(eventually(
        [&] { return testing::full_history(server.port) == "in the dump\nafter the dump"; }, 5s));
  const auto began = std::chrono::steady_clock::now();
  // The 0 sets no expiry, and REPLACE is needed because the key still exists; without it Redis
  // refuses the command.
  ASSERT_TRUE(redis.command({"RESTORE", "natter:history", "0", saved, "REPLACE"}));
  for (const auto& server : servers) {
    EXPECT_TRUE(eventually([&] { return testing::full_history(server.port) == "in the dump"; }, 2s))
        << server.process->errors();
    EXPECT_TRUE(server.process->wait_for_error("went back to an older state", 1s))
        << server.process->errors();
  }
  // One limit for both servers together; the waits in the loop run one after the other and would
  // by themselves allow more.
  EXPECT_LE(std::chrono::steady_clock::now() - began, 2500ms);
  post_from(servers[0].port, nullptr, "after the restore");
  for (const auto& server : servers)
    EXPECT_TRUE(eventually(
        [&] { return testing::full_history(server.port) == "in the dump\nafter the restore"; },
        5s));
}

TEST(RedisFollowing, AnEntryDeletedByHandLeavesTwoServersWithinTwoSeconds) {
  testing::RedisProcess redis;
  ASSERT_TRUE(redis.start());
  const std::vector<testing::ChatServer> servers = two_servers_on(redis);
  for (const auto& server : servers) ASSERT_NE(server.port, 0) << server.process->errors();
  for (const char* line : {"kept one", "DELETE ME", "kept two"})
    post_from(servers[0].port, nullptr, line);
  for (const auto& server : servers)
    ASSERT_TRUE(eventually(
        [&] { return testing::full_history(server.port) == "kept one\nDELETE ME\nkept two"; }, 5s));
  const auto range = testing::run_program(
      "/usr/bin/redis-cli", {.args = {"-p", std::to_string(redis.port()), "--raw", "XRANGE",
                                      "natter:history", "-", "+"}});
  const auto lines = testing::lines_of(range.out);
  std::string id;
  // With --raw, redis-cli prints an entry as its id, a field name and the value, each on a line,
  // so the id is two lines above the text. With one field per entry, "DELETE ME" is at index 5 and
  // its id at 3. Writing i + 2 < size keeps the unsigned arithmetic from wrapping when the output
  // is short.
  for (std::size_t i = 0; i + 2 < lines.size(); ++i)
    if (lines[i + 2] == "DELETE ME") id = lines[i];
  ASSERT_FALSE(id.empty()) << range.out;
  const auto began = std::chrono::steady_clock::now();
  // XDEL takes the entry out and adds none, so a server that only waited for new entries would go
  // on showing the line.
  ASSERT_EQ(testing::run_program("/usr/bin/redis-cli", {.args = {"-p", std::to_string(redis.port()),
                                                                 "XDEL", "natter:history", id}})
                .status,
            0);
  for (const auto& server : servers)
    EXPECT_TRUE(
        eventually([&] { return testing::full_history(server.port) == "kept one\nkept two"; }, 2s))
        << server.process->errors();
  EXPECT_LE(std::chrono::steady_clock::now() - began, 2500ms);
}

}  // namespace
}  // namespace natter
