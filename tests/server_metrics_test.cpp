// What the metrics listener shows after a scripted run: each counter has the
// value the run implies, the text passes promtool, /healthz answers, and only
// loopback and the allowed peers get either.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <csignal>
#include <deque>
#include <fstream>
#include <iterator>
#include <regex>
#include <set>
#include <thread>

#include "client/send_message.h"
#include "support/fd_count.h"
#include "support/http_get.h"
#include "support/ports.h"
#include "support/server_process.h"
#include "support/subprocess.h"

namespace natter {
namespace {

using testing::RawClient;
using testing::ServerProcess;
using namespace std::chrono_literals;

// The value of the sample `name` (with its labels) in Prometheus text, or -1.
double sample(const std::string& text, const std::string& name) {
  // The newline before the name and the space after it pin the match to one whole sample: a HELP
  // or TYPE line, a longer name with the same start, or the same name with other labels does not
  // match. A sample on the very first line of the text would not be found, since no newline comes
  // before it.
  const auto at = text.find("\n" + name + " ");
  if (at == std::string::npos) return -1;
  // Skips the newline, the name and the space: for "natter_store_up" that is 15 + 2 = 17
  // characters past the match, where the number begins.
  return std::strtod(text.c_str() + at + name.size() + 2, nullptr);
}

TEST_F(ServerProcess, MetricsCountWhatAScriptedRunDid) {
#ifndef NATTER_METRICS
  GTEST_SKIP() << "this build has no --metrics";
#endif
  // The port is picked before the server starts, because the test must know where to scrape.
  const std::uint16_t metrics = testing::unused_port();
  start({"--metrics", "127.0.0.1:" + std::to_string(metrics), "--allow", "127.0.0.1", "--allow",
         "127.0.0.2", "--max-post", "16", "--stall-timeout", "400"});
  // 3 + 3 + 5 = 11 bytes of text, the sum that the stored-bytes counter must show.
  for (const char* text : {"one", "two", "three"}) post(text);
  {
    // The text is 36 bytes against a limit of 16. The leading byte stands in a literal of its own
    // because "\x01a" would be read as one longer hex escape.
    RawClient too_long(port_);
    too_long.send(
        "\x01"
        "a post far longer than sixteen bytes");
  }
  RawClient outsider(port_, "127.0.0.3");
  EXPECT_TRUE(outsider.closed_by_server(2s));
  // An allowed address that sends nothing, so that the stall timeout is what closes it and not the
  // allow list.
  RawClient silent(port_, "127.0.0.2");
  EXPECT_TRUE(silent.closed_by_server(3s));
  ASSERT_TRUE(history_becomes("one\ntwo\nthree"));
  // The history and this message are awaited before the scrape. Without them the counters could be
  // read while a post or its refusal is still under way.
  ASSERT_TRUE(server_->wait_for_error("post refused: longer than 16 bytes"));

  // One scrape serves all the checks below, so samples compared with each other come from the same
  // moment.
  const auto reply = testing::http_get(metrics, "/metrics");
  ASSERT_EQ(reply.status, 200);
  const std::string& text = reply.body;
  EXPECT_EQ(sample(text, "natter_posts_stored_total"), 3) << text;
  EXPECT_EQ(sample(text, "natter_post_bytes_stored_total"), 11);
  EXPECT_EQ(sample(text, R"(natter_posts_refused_total{cause="too_large"})"), 1);
  EXPECT_EQ(sample(text, R"(natter_connections_refused_total{cause="allow"})"), 1);
  EXPECT_EQ(sample(text, R"(natter_connections_dropped_total{cause="stalled"})"), 1);
  // Lower bounds here and for the history requests: how often the history has to be read until it
  // holds all three lines depends on timing.
  EXPECT_GE(sample(text, "natter_connections_accepted_total"), 6);
  EXPECT_GE(sample(text, "natter_history_requests_answered_total"), 1);
  EXPECT_EQ(sample(text, "natter_history_lines"), 3);
  EXPECT_EQ(sample(text, "natter_store_up"), 1);
  // One observation for each stored post; the refused one adds none.
  EXPECT_EQ(sample(text, "natter_post_release_seconds_count"), 3);
  // Three adjacent literals that the compiler joins, with the version between the quotes of the
  // label.
  EXPECT_EQ(sample(text, R"(natter_build_info{version=")" NATTER_VERSION R"("})"), 1);
  // What the process and its budgets stand at.
  EXPECT_GE(sample(text, "process_cpu_seconds_total"), 0);
  // A floor of a million tells bytes from a smaller unit: a few megabytes given in kilobytes would
  // be only some thousands.
  EXPECT_GT(sample(text, "process_resident_memory_bytes"), 1e6);
  EXPECT_GT(sample(text, "process_virtual_memory_bytes"), 1e6);
  // More than standard input, output and error, since the server holds its listening sockets as
  // well.
  EXPECT_GT(sample(text, "process_open_fds"), 3);
  EXPECT_GT(sample(text, "process_max_fds"), sample(text, "process_open_fds"));
  // Seconds since the epoch. A start time counted from boot would fall far below this.
  EXPECT_GT(sample(text, "process_start_time_seconds"), 1.6e9);
  // The number depends on timing, but the check still has a use: sample() gives -1 for a metric
  // that is not there, which fails a floor of 0.
  EXPECT_GE(sample(text, "natter_connections_open"), 0);
  EXPECT_GT(sample(text, "natter_connections_limit"), 100);
  // All accepted posts are in the history by now, so none of their bytes may still be counted as
  // pending.
  EXPECT_EQ(sample(text, "natter_post_bytes_pending"), 0);
  // 67108864 bytes, the limit that holds when the command line sets none.
  EXPECT_EQ(sample(text, "natter_post_bytes_pending_limit"), 64 << 20);
  // No --post-rate was given, so no post has had to wait.
  EXPECT_EQ(sample(text, "natter_posts_slowed_total"), 0);
  EXPECT_EQ(sample(text, "natter_posts_waiting"), 0);
  EXPECT_GE(sample(text, "natter_history_requests_held_answered_total"), 0);
  // Answers after a hold are a part of all answers, so their count may not pass the total.
  EXPECT_LE(sample(text, "natter_history_requests_held_answered_total"),
            sample(text, "natter_history_requests_answered_total"));
  // promtool is optional here: on a machine without it, the checks above still decide the test.
  if (::access("/usr/bin/promtool", X_OK) == 0) {
    const auto checked =
        testing::run_program("/usr/bin/promtool", {.args = {"check", "metrics"}, .input = text});
    EXPECT_EQ(checked.status, 0) << checked.out << checked.err;
  }

  const auto health = testing::http_get(metrics, "/healthz");
  EXPECT_EQ(health.status, 200);
  EXPECT_EQ(health.body, "ok\n");
  // Outside --allow but on this host, as a local Prometheus is: answered.
  EXPECT_EQ(testing::http_get(metrics, "/healthz", "127.0.0.3").status, 200);
}

TEST_F(ServerProcess, MetricsCountPostsSlowedByTheRateAndAnswersAfterAHold) {
#ifndef NATTER_METRICS
  GTEST_SKIP() << "this build has no --metrics";
#endif
  const std::uint16_t metrics = testing::unused_port();
  // A burst of 1 lets one post through at once, and at 20 a second each further one waits about 50
  // ms for its turn.
  start({"--metrics", "127.0.0.1:" + std::to_string(metrics), "--post-rate", "20", "--post-burst",
         "1", "--hold", "500"});
  ASSERT_TRUE(history_becomes(""));
  // A held request, answered by the next post.
  RawClient held(port_);
  // The length is given because the request is a single zero byte, which a plain C string would
  // take for its end.
  held.send(std::string_view("\0", 1));
  (void)held.receive_first(300ms);  // the first answer, at once
  // Sent only after the first answer has come, so that the request of `held` is waiting when "one"
  // arrives. `held` stays in scope until the scrape, which keeps its connection open.
  for (const char* text : {"one", "two", "three", "four"}) post(text);
  ASSERT_TRUE(history_becomes("one\ntwo\nthree\nfour"));
  const std::string text = testing::http_get(metrics, "/metrics").body;
  // Four posts against a burst of 1 make up to three wait. The bound is 2 because a turn may come
  // free between two of the posts.
  EXPECT_GE(sample(text, "natter_posts_slowed_total"), 2) << text;
  EXPECT_GE(sample(text, "natter_history_requests_held_answered_total"), 1) << text;
  // All four lines are in the history, so the queue must be empty again.
  EXPECT_EQ(sample(text, "natter_posts_waiting"), 0);
}

// What one exchange with the metrics listener gives: the whole reply.
std::string exchange(std::uint16_t port, const std::string& request) {
  // A new connection for each request, so nothing left over from one case can run into the next.
  RawClient client(port);
  client.send(request);
  return client.receive(2s);
}

TEST_F(ServerProcess, MetricsAnswerEachMethodAndPathAsHttpSays) {
#ifndef NATTER_METRICS
  GTEST_SKIP() << "this build has no --metrics";
#endif
  const std::uint16_t metrics = testing::unused_port();
  start({"--metrics", "127.0.0.1:" + std::to_string(metrics)});
  struct Case {
    const char* request;
    // Compared as a prefix: the 200 cases give the whole line, the errors only the code, which
    // leaves the wording after it open.
    const char* status_line;
    const char* also;  // a header or a body the reply must hold
  };
  // Besides the plain cases: a query string after the path, bare newlines as line ends, an
  // HTTP/1.0 request answered as HTTP/1.1, a POST with a body, and a request line without a
  // version, which is a bad request. A 405 has to name the allowed methods.
  const Case cases[] = {
      {"GET /healthz HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.1 200 OK\r\n",
       "Content-Type: text/plain; charset=utf-8\r\n"},
      {"GET /metrics?x=1 HTTP/1.0\n\n", "HTTP/1.1 200 OK\r\n", "version=0.0.4"},
      {"HEAD /metrics HTTP/1.1\r\n\r\n", "HTTP/1.1 200 OK\r\n", "Content-Length: "},
      {"POST /metrics HTTP/1.1\r\nContent-Length: 2\r\n\r\nab", "HTTP/1.1 405 ",
       "Allow: GET, HEAD\r\n"},
      {"DELETE /healthz HTTP/1.1\r\n\r\n", "HTTP/1.1 405 ", "Allow: GET, HEAD\r\n"},
      {"GET /other HTTP/1.1\r\n\r\n", "HTTP/1.1 404 ", "not found"},
      {"GET /metrics\r\n\r\n", "HTTP/1.1 400 ", "bad request"},
  };
  for (const Case& c : cases) {
    const std::string reply = exchange(metrics, c.request);
    EXPECT_TRUE(reply.starts_with(c.status_line)) << c.request << "\n" << reply;
    EXPECT_NE(reply.find(c.also), std::string::npos) << c.request << "\n" << reply;
  }
  // HEAD: the headers alone.
  const std::string head = exchange(metrics, "HEAD /metrics HTTP/1.1\r\n\r\n");
  // The blank line that ends the headers must be the last thing sent; a body would put text after
  // it.
  EXPECT_TRUE(head.ends_with("\r\n\r\n")) << head;
}

TEST(ServerMetrics, TakesANameAndSaysWhyItCannotListen) {
#ifndef NATTER_METRICS
  GTEST_SKIP() << "this build has no --metrics";
#endif
  const std::string port = std::to_string(testing::unused_port());
  // Port 0 lets the system choose the chat port, which this test does not need to know.
  testing::BackgroundProcess named(NATTER_SERVER_BINARY,
                                   {"--listen", "127.0.0.1:0", "--metrics", "localhost:" + port});
  EXPECT_TRUE(named.wait_for_error("metrics on http://")) << named.errors();
  // "localhost" may resolve to the IPv4 or the IPv6 loopback, depending on the machine, so either
  // is accepted.
  EXPECT_TRUE(named.errors().find("127.0.0.1:" + port) != std::string::npos ||
              named.errors().find("[::1]:" + port) != std::string::npos)
      << named.errors();
  // The same port again: the second server says why, as for --listen.
  const auto taken = testing::run_program(
      NATTER_SERVER_BINARY,
      {.args = {"--listen", "127.0.0.1:0", "--metrics",
                named.errors().find("[::1]") != std::string::npos ? "[::1]:" + port
                                                                  : "127.0.0.1:" + port},
       .limit = 10s});
  // The second server was given the numeric address that the first one reported, since the name
  // might resolve to the other family, where the port is free. `named` must still be running here,
  // which is why it is stopped last.
  EXPECT_EQ(taken.status, 2);
  EXPECT_NE(taken.err.find("cannot serve metrics on "), std::string::npos) << taken.err;
  EXPECT_NE(taken.err.find("Address already in use"), std::string::npos) << taken.err;
  EXPECT_EQ(named.stop(SIGTERM), 0);
}

TEST_F(ServerProcess, SlowAndOutsideClientsCannotHoldTheMetricsListener) {
#ifndef NATTER_METRICS
  GTEST_SKIP() << "this build has no --metrics";
#endif
  const std::uint16_t metrics = testing::unused_port();
  start({"--metrics", "127.0.0.1:" + std::to_string(metrics), "--allow", "127.0.0.1", "--allow",
         "127.0.0.2"});
  // Allowed peers that start a request and never end it, more of them than
  // the listener keeps open, and peers outside --allow that send nothing.
  const auto fds_now = [&] { return testing::open_descriptor_count(server_->pid()); };
  std::vector<std::unique_ptr<RawClient>> slow;
  // Counted before any client connects, as the base for the bound at the end.
  const std::size_t before = fds_now();
  for (int i = 0; i < 80; ++i) {
    // 80 connections, 40 from each address. The pointers keep them open on this side, so a close
    // seen later is the server's doing.
    slow.push_back(std::make_unique<RawClient>(metrics, i % 2 == 0 ? "127.0.0.2" : "127.0.0.3"));
    // The request line without the blank line that ends the headers, so the request stays
    // incomplete.
    slow.back()->send("GET /metrics HTTP/1.1\r\n");
  }
  // Gives the listener time to take in the connections before its descriptors are counted.
  std::this_thread::sleep_for(100ms);
  const std::size_t held = fds_now();
  for (int round = 0; round < 3; ++round) {
    // Each slow one trickles a header line now and then, as a slowloris does.
    for (auto& client : slow) client->send("X-Slow: 1\r\n");
    // Three rounds of 700 ms make over two seconds, during which header lines keep coming. A
    // timeout that began again with each byte received would not drop these clients.
    const auto began = std::chrono::steady_clock::now();
    const auto health = testing::http_get(metrics, "/healthz");
    EXPECT_EQ(health.status, 200) << "round " << round;
    EXPECT_LT(std::chrono::steady_clock::now() - began, 1s) << "round " << round;
    std::this_thread::sleep_for(700ms);
  }
  // The slow ones have been dropped by now, the allowed ones by their
  // request's deadline, the others at once.
  int closed = 0;
  for (auto& client : slow) closed += client->closed_by_server(100ms) ? 1 : 0;
  EXPECT_EQ(closed, 80);
  // `held` was taken while all 80 clients were connected, so without a bound it would be about 80
  // above `before`.
  EXPECT_LE(held, before + 32) << "descriptors past the listener's bound of 32";
}

// A monitor that takes a while to send its request, while another address
// opens connections that send nothing as fast as it can: those displace one
// another, never the monitor's.
TEST_F(ServerProcess, ConnectionsThatSendNothingNeverDisplaceAnotherAddresssScrape) {
#ifndef NATTER_METRICS
  GTEST_SKIP() << "this build has no --metrics";
#endif
  const std::uint16_t metrics = testing::unused_port();
  // The whole loopback range is allowed, so both addresses have equal standing and the allow list
  // does not keep the silent ones out.
  start({"--metrics", "127.0.0.1:" + std::to_string(metrics), "--allow", "127.0.0.0/8"});
  std::atomic<bool> stop{false};
  std::atomic<int> opened{0};
  // The thread uses locals of the test by reference, so it must be joined before they go. Keep
  // returning checks such as ASSERT out of the part before the join: destroying a thread that is
  // still joinable ends the program.
  std::thread flood([&] {
    std::deque<std::unique_ptr<RawClient>> silent;
    // A limit of its own, in case `stop` is not set in time.
    const auto until = std::chrono::steady_clock::now() + 30s;
    while (!stop && std::chrono::steady_clock::now() < until) {
      silent.push_back(std::make_unique<RawClient>(metrics, "127.0.0.2"));
      ++opened;
      // Closes the oldest, which keeps this process at no more than 256 silent connections, still
      // many times what the listener holds.
      if (silent.size() > 256) silent.pop_front();
    }
  });
  int answered = 0;
  for (int i = 0; i < 20; ++i) {
    RawClient scrape(metrics, "127.0.0.1");
    // The pause between connecting and sending is the time in which the flood could push this
    // connection out.
    std::this_thread::sleep_for(20ms);
    scrape.send("GET /metrics HTTP/1.0\r\n\r\n");
    answered += scrape.receive(500ms).starts_with("HTTP/1.1 200 OK") ? 1 : 0;
  }
  stop = true;
  flood.join();
  EXPECT_EQ(answered, 20) << opened << " silent connections meanwhile";
  // 640 connections, on average one full listener of 32 for each of the 20 scrapes. With fewer,
  // the answers above would prove little.
  EXPECT_GT(opened, 20 * 32) << "too few silent connections to fill the listener";
}

// A LAN-only --allow, as the README's deployment has it, with a Prometheus on
// the server's own host: the chat refuses loopback, the metrics do not.
TEST(ServerMetrics, ALocalScraperIsLetInWithALanOnlyAllow) {
#ifndef NATTER_METRICS
  GTEST_SKIP() << "this build has no --metrics";
#endif
  const std::uint16_t metrics = testing::unused_port();
  testing::BackgroundProcess server(
      NATTER_SERVER_BINARY, {"--listen", "127.0.0.1:0", "--allow", "192.168.1.0/24", "--metrics",
                             "127.0.0.1:" + std::to_string(metrics)});
  ASSERT_TRUE(server.wait_for_error("listening on")) << server.errors();
  ASSERT_TRUE(server.wait_for_error("\n"));
  EXPECT_EQ(testing::http_get(metrics, "/healthz").status, 200) << server.errors();
  EXPECT_EQ(testing::http_get(metrics, "/metrics").status, 200);
  EXPECT_EQ(server.stop(SIGTERM), 0);
}

// The alert rules pass promtool's check and their unit tests, and every
// metric that they and the dashboard name is one that a real scrape shows.
TEST_F(ServerProcess, TheAlertRulesAndTheDashboardNameOnlyWhatAScrapeShows) {
#ifndef NATTER_METRICS
  GTEST_SKIP() << "this build has no --metrics";
#endif
  const std::string rules = std::string(NATTER_DIST_DIR) + "/prometheus/natter-server.rules.yml";
  const std::string dashboard = std::string(NATTER_DIST_DIR) + "/grafana/natter-server.json";
  const auto checked =
      testing::run_program("/usr/bin/promtool", {.args = {"check", "rules", rules}});
  EXPECT_EQ(checked.status, 0) << checked.out << checked.err;
  const auto tested = testing::run_program(
      "/usr/bin/promtool",
      {.args = {"test", "rules",
                std::string(NATTER_DIST_DIR) + "/prometheus/natter-server.rules.test.yml"}});
  EXPECT_EQ(tested.status, 0) << tested.out << tested.err;

  const std::uint16_t metrics = testing::unused_port();
  start({"--metrics", "127.0.0.1:" + std::to_string(metrics)});
  // A stored post first, so that the scrape comes from a server that has done some work.
  post("one line");
  const auto scrape = testing::http_get(metrics, "/metrics");
  ASSERT_EQ(scrape.status, 200);
  std::set<std::string> shown;
  // Takes one line at a time off the front. A last line without a newline is taken whole, and the
  // view is then empty, which ends the loop.
  for (std::string_view rest = scrape.body; !rest.empty();) {
    const auto end = rest.find('\n');
    const std::string_view line = rest.substr(0, end);
    rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
    // HELP and TYPE lines are passed over, so a metric that is declared but has no sample does not
    // count as shown.
    if (line.empty() || line.front() == '#') continue;
    // The name ends at its labels or at the space before the value:
    // natter_posts_refused_total{cause="too_large"} 1 gives natter_posts_refused_total.
    shown.emplace(line.substr(0, line.find_first_of("{ ")));
  }
  const auto names_in = [](const std::string& path) {
    std::ifstream file(path);
    const std::string text((std::istreambuf_iterator<char>(file)),
                           std::istreambuf_iterator<char>());
    std::set<std::string> names;
    const auto word = [](char c) {
      // The cast is needed because isalnum is undefined for a negative char, which bytes outside
      // ASCII can be.
      return std::isalnum(static_cast<unsigned char>(c)) || c == '_';
    };
    for (std::size_t at = 0; at < text.size(); ++at) {
      // compare() cuts the range at the end of the text, so the last few positions need no check.
      // The underscore keeps out words such as "natter-server".
      const bool ours = text.compare(at, 7, "natter_") == 0 || text.compare(at, 8, "process_") == 0;
      if (!ours) continue;
      // A word character just before means that this is the middle of a longer name.
      if (at > 0 && word(text[at - 1])) continue;
      std::size_t end = at;
      while (end < text.size() && word(text[end])) ++end;
      names.insert(text.substr(at, end - at));
      // The loop's own step then skips the character after the name, which is no word character
      // and so cannot start another.
      at = end;
    }
    return names;
  };
  for (const std::string& path : {rules, dashboard}) {
    const std::set<std::string> named = names_in(path);
    // A file that could not be read gives an empty set, and the loop below would pass without
    // checking anything.
    EXPECT_GT(named.size(), 3U) << path;
    // Checked in one direction only: a scrape may show metrics that neither file uses.
    for (const std::string& name : named)
      EXPECT_TRUE(shown.contains(name)) << path << " names " << name << ", which no scrape shows";
  }
}

}  // namespace
}  // namespace natter
