// What the metrics listener shows after a scripted run: each counter has the
// value the run implies, the text passes promtool, /healthz answers, and only
// allowed peers get either.
#include <gtest/gtest.h>
#include <unistd.h>

#include <regex>
#include <thread>

#include "client/send_message.h"
#include "support/http_get.h"
#include "support/ports.h"
#include "support/server_process.h"

namespace natter {
namespace {

using testing::RawClient;
using testing::ServerProcess;
using namespace std::chrono_literals;

// The value of the sample `name` (with its labels) in Prometheus text, or -1.
double sample(const std::string& text, const std::string& name) {
  const auto at = text.find("\n" + name + " ");
  if (at == std::string::npos) return -1;
  return std::strtod(text.c_str() + at + name.size() + 2, nullptr);
}

TEST_F(ServerProcess, MetricsCountWhatAScriptedRunDid) {
#ifndef NATTER_METRICS
  GTEST_SKIP() << "this build has no --metrics";
#endif
  const std::uint16_t metrics = testing::unused_port();
  start({"--metrics", "127.0.0.1:" + std::to_string(metrics), "--allow", "127.0.0.1", "--allow",
         "127.0.0.2", "--max-post", "16", "--stall-timeout", "400"});
  for (const char* text : {"one", "two", "three"}) post(text);
  {
    RawClient too_long(port_);
    too_long.send(
        "\x01"
        "a post far longer than sixteen bytes");
  }
  RawClient outsider(port_, "127.0.0.3");
  EXPECT_TRUE(outsider.closed_by_server(2s));
  RawClient silent(port_, "127.0.0.2");
  EXPECT_TRUE(silent.closed_by_server(3s));
  ASSERT_TRUE(history_becomes("one\ntwo\nthree"));
  ASSERT_TRUE(server_->wait_for_error("post refused: longer than 16 bytes"));

  const auto reply = testing::http_get(metrics, "/metrics");
  ASSERT_EQ(reply.status, 200);
  const std::string& text = reply.body;
  EXPECT_EQ(sample(text, "natter_posts_stored_total"), 3) << text;
  EXPECT_EQ(sample(text, "natter_post_bytes_stored_total"), 11);
  EXPECT_EQ(sample(text, R"(natter_posts_refused_total{cause="too_large"})"), 1);
  EXPECT_EQ(sample(text, R"(natter_connections_refused_total{cause="allow"})"), 1);
  EXPECT_EQ(sample(text, R"(natter_connections_dropped_total{cause="stalled"})"), 1);
  EXPECT_GE(sample(text, "natter_connections_accepted_total"), 6);
  EXPECT_GE(sample(text, "natter_history_requests_answered_total"), 1);
  EXPECT_EQ(sample(text, "natter_history_lines"), 3);
  EXPECT_EQ(sample(text, "natter_store_up"), 1);
  EXPECT_EQ(sample(text, "natter_post_release_seconds_count"), 3);
  EXPECT_EQ(sample(text, R"(natter_build_info{version=")" NATTER_VERSION R"("})"), 1);
  if (::access("/usr/bin/promtool", X_OK) == 0) {
    const auto checked =
        testing::run_program("/usr/bin/promtool", {.args = {"check", "metrics"}, .input = text});
    EXPECT_EQ(checked.status, 0) << checked.out << checked.err;
  }

  const auto health = testing::http_get(metrics, "/healthz");
  EXPECT_EQ(health.status, 200);
  EXPECT_EQ(health.body, "ok\n");
  EXPECT_EQ(testing::http_get(metrics, "/metrics", "127.0.0.3").status, 403);
}

}  // namespace
}  // namespace natter
