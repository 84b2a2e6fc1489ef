// Eight natters post 2,000 lines each while four watch: every post stored
// once, in its poster's order, and no live view ends. It runs alone, with no
// other test beside it: see tests/CMakeLists.txt.
#include <gtest/gtest.h>

#include <charconv>
#include <future>
#include <map>

#include "support/lines.h"
#include "support/poster_lines.h"
#include "support/server_process.h"
#include "support/subprocess.h"

namespace natter {
namespace {

using ServerProcess = testing::ServerProcess;
using testing::lines_of;
using namespace std::chrono_literals;

TEST_F(ServerProcess, SoakEveryPostStoredOnceInOrderWhileNattersWatch) {
  constexpr int kPosters = 8;
  constexpr int kLines = 2000;
  start({"--keep-lines", "20000"});
  std::vector<std::future<testing::RunResult>> watchers;
  watchers.reserve(4);
  for (int i = 0; i < 4; ++i) {
    watchers.push_back(std::async(std::launch::async, [this] {
      return testing::run_program(
          NATTER_BINARY,
          {.input = endpoint() + "\n", .hold_stdin_until = "soak done\n> ", .limit = 200s});
    }));
  }
  std::vector<std::future<testing::RunResult>> posters;
  posters.reserve(kPosters);
  for (int p = 0; p < kPosters; ++p) {
    std::string input = endpoint() + "\n";
    for (int i = 0; i < kLines; ++i)
      input += "p" + std::to_string(p) + " " + std::to_string(i) + "\n";
    posters.push_back(std::async(std::launch::async, [input] {
      return testing::run_program(NATTER_BINARY, {.input = input, .limit = 200s});
    }));
  }
  for (auto& poster : posters) {
    const auto result = poster.get();
    EXPECT_EQ(result.status, 0) << result.err;
  }
  post("soak done");
  for (auto& watcher : watchers) {
    const auto result = watcher.get();
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_FALSE(result.timed_out) << "a live view stopped before the end";
    EXPECT_EQ(result.out.find("Connection closed"), std::string::npos);
  }

  const std::string text = full_history();
  // What the server said, for a failure to show.
  const auto server_log = [this] {
    (void)server_->wait_for_error("\x01 never said", 200ms);
    return server_->errors();
  };
  std::map<int, int> next;  // poster -> the line it must post next
  int stored = 0;
  for (std::string_view line : lines_of(text)) {
    if (line == "soak done") continue;
    int poster = -1;
    int number = -1;
    ASSERT_TRUE(testing::parse_poster_line(line, poster, number)) << line;
    ASSERT_EQ(number, next[poster]) << "poster " << poster << " out of order or doubled\n"
                                    << server_log();
    ++next[poster];
    ++stored;
  }
  EXPECT_EQ(stored, kPosters * kLines);
  EXPECT_TRUE(text.ends_with("soak done"));
}

}  // namespace
}  // namespace natter
