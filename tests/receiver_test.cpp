// The polling loop: redraws exactly when the window changes.
#include "view/receiver.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <csignal>

#include "support/fake_server.h"

namespace natter {
namespace {

using testing::FakeServer;
using namespace std::chrono_literals;

std::string numbered(int from, int to) {
  std::string text;
  for (int i = from; i < to; ++i) text += (i == from ? "" : "\n") + std::to_string(i);
  return text;
}

// Runs recv_loop against histories served in turn (the fetch after the last
// fails) and returns what it drew.
std::string draw(std::vector<std::string> histories, Result<void>* result = nullptr) {
  FakeServer server;
  server.serve_histories(std::move(histories));
  int fds[2];
  EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  ::fcntl(fds[1], F_SETPIPE_SZ, 1 << 20);
  auto ended = recv_loop(server.endpoint(), Console{fds[1], Display::kPlain}, 2s);
  if (result != nullptr) *result = ended;
  ::close(fds[1]);
  std::string out;
  char buffer[65536];
  for (ssize_t n; (n = ::read(fds[0], buffer, sizeof buffer)) > 0;)
    out.append(buffer, static_cast<std::size_t>(n));
  ::close(fds[0]);
  return out;
}

TEST(RecvLoop, DrawsOnlyWhenTheWindowChanges) {
  Result<void> result = fail(Error::fixed("not run"));
  EXPECT_EQ(draw({"a\nb", "a\nb", "a\nb"}, &result), "a\nb\n> ");
  EXPECT_TRUE(result.has_value()) << "a failed fetch ends the loop with success";
  EXPECT_EQ(draw({"a\nb", "a\nc"}), "a\nb\n> a\nc\n> ");      // one byte
  EXPECT_EQ(draw({"a\nb", "b\na"}), "a\nb\n> b\na\n> ");      // order
  EXPECT_EQ(draw({"a\nb", "a\nb\n"}), "a\nb\n> a\nb\n\n> ");  // count
  EXPECT_EQ(draw({""}), "\n> ");                              // the first fetch is always drawn
}

TEST(RecvLoop, ChangesOutsideTheWindowDrawNothing) {
  const std::string window = numbered(1000, 1100);
  EXPECT_EQ(draw({numbered(0, 1000) + "\n" + window, "older\n" + window}), window + "\n> ");
}

TEST(RecvLoop, FirstFetchFailingDrawsNothing) { EXPECT_EQ(draw({}), ""); }

TEST(RecvLoop, AFailedRedrawEndsTheLoopWithItsError) {
  FakeServer server;
  server.serve_history("x");
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  ::close(fds[0]);  // nobody reads: the write fails with EPIPE (SIGPIPE is ignored here)
  const auto old = ::signal(SIGPIPE, SIG_IGN);
  const auto ended = recv_loop(server.endpoint(), Console{fds[1], Display::kPlain}, 2s);
  (void)::signal(SIGPIPE, old);
  ::close(fds[1]);
  ASSERT_FALSE(ended.has_value());
  EXPECT_EQ(ended.error().code(), EPIPE);
}

}  // namespace
}  // namespace natter
