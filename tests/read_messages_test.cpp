// History requests on the wire, against the scripted server.
#include "client/read_messages.h"

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <thread>

#include "support/fake_server.h"
#include "support/fd_count.h"

namespace natter {
namespace {

using testing::FakePeer;
using testing::FakeServer;
using namespace std::chrono_literals;
using namespace std::string_literals;

// Runs read_messages against a scripted server and checks both what it returns and what it sent.
// The client opens with a zero byte, the server answers with a size in decimal, the client sends
// \x01 as its go-ahead, and the text follows. Each script plays the server's side after the
// opening byte and closes, sends too little or stays silent at a chosen step. The recorded
// exchange then shows how far the client went; tests wait for the request to be counted before
// they read it.
class ReadMessages : public ::testing::Test {
 protected:
  Result<HistoryLines> fetch(std::chrono::milliseconds timeout = 2s) {
    return read_messages(server_.endpoint(), timeout);
  }
  // What the client sent on the last history connection.
  std::string last_exchange() {
    EXPECT_TRUE(server_.wait_for_history_requests(1));
    const auto exchanges = server_.history_exchanges();
    return exchanges.empty() ? "" : exchanges.back();
  }
  FakeServer server_;
};

struct FieldCase {
  std::string field;
  bool parses;
};

TEST_F(ReadMessages, GoAheadFollowsOnlyAParsedSizeField) {
  // NULs around the digits are dropped, but one between them is refused. The s suffix keeps
  // embedded NULs in the string. The literals are split because \0 followed by 2 would be read as
  // the single octal escape \02, and \xFF2 as one hex escape.
  const FieldCase cases[] = {
      {"2", true},
      {"2\0\0\0\0\0\0\0\0\0"s, true},
      {"\0\0\0\0\0\0\0\0\0"
       "2"s,
       true},
      {"+2", true},
      {"00002", true},
      {"-2", false},
      {" 2", false},
      {"2\r", false},
      {"2\n", false},
      {"1\0"
       "2"s,
       false},
      {"\xFF"
       "2",
       false},
      {"", false},
  };
  for (const auto& c : cases) {
    // A fresh server for each case makes exchange 0 the one that belongs to it.
    FakeServer server;
    server.script_history([&](FakePeer& peer, std::size_t) {
      peer.send(c.field);
      // When the client rejects the size it closes without a go-ahead, so this receive gives
      // something other than \x01 and no text is sent.
      if (peer.receive(1) == "\x01") peer.send("hi");
    });
    const auto lines = read_messages(server.endpoint(), 2s);
    ASSERT_TRUE(server.wait_for_history_requests(1));
    const std::string sent = server.history_exchanges().at(0);
    if (c.parses) {
      ASSERT_TRUE(lines.has_value()) << '"' << c.field << "\": " << lines.error().description();
      EXPECT_EQ(lines->lines(), std::vector<std::string_view>{"hi"});
      EXPECT_EQ(sent, "\0\x01"s);
    } else {
      EXPECT_FALSE(lines.has_value()) << '"' << c.field << '"';
      EXPECT_EQ(sent, "\0"s) << "go-ahead sent after \"" << c.field << '"';
    }
  }
}

TEST_F(ReadMessages, PeerClosingAfterTheRequestByteIsAnError) {
  // Returning at once closes the connection before any size is sent.
  server_.script_history([](FakePeer&, std::size_t) {});
  EXPECT_FALSE(fetch().has_value());
  EXPECT_EQ(last_exchange(), "\0"s);
}

TEST_F(ReadMessages, PeerClosingBeforeTheTextIsCompleteIsAnError) {
  server_.script_history([](FakePeer& peer, std::size_t) {
    peer.send("10");
    peer.receive(1);
    peer.send("short");
  });
  const auto lines = fetch();
  ASSERT_FALSE(lines.has_value());
  EXPECT_EQ(lines.error().description(), "failed to fill whole buffer");
}

TEST_F(ReadMessages, SizeZeroGivesOneEmptyLine) {
  server_.serve_history("");
  const auto lines = fetch();
  ASSERT_TRUE(lines.has_value());
  // Text is split at line feeds, and no line feed still leaves one piece, the empty one.
  EXPECT_EQ(lines->size(), 1u);
  EXPECT_EQ(lines->joined(), "");
  EXPECT_EQ(last_exchange(), "\0\x01"s);
}

TEST_F(ReadMessages, OnlyTheFirstReceiveCountsForTheSize) {
  server_.script_history([](FakePeer& peer, std::size_t) {
    peer.send("1");
    // The pause keeps the two digits in separate receives. A client that went on filling the size
    // field would read 12 and then wait for text that never comes.
    std::this_thread::sleep_for(100ms);
    peer.send("2");  // read as the history text
    peer.receive(1);
  });
  const auto lines = fetch();
  ASSERT_TRUE(lines.has_value()) << lines.error().description();
  EXPECT_EQ(lines->lines(), std::vector<std::string_view>{"2"});
}

TEST_F(ReadMessages, LeadingNulsAreCaughtUpOnce) {
  server_.script_history([](FakePeer& peer, std::size_t) {
    peer.send("3");
    peer.receive(1);
    // The text is as long as the claimed 3 bytes but all NULs, so the client reads 3 more to make
    // up for them. That happens once, which gives 6 bytes in the end.
    peer.send("\0\0\0"s);
    peer.send("\0\0\0"s);  // catch-up bytes, NULs themselves: no further read
    peer.send("never read");
  });
  const auto lines = fetch();
  ASSERT_TRUE(lines.has_value());
  EXPECT_EQ(lines->joined(), std::string(6, '\0'));
}

TEST_F(ReadMessages, KeepsTheLastHundredLinesOfALongHistory) {
  std::string text;
  // The final line feed leaves an empty piece after it, so 20,000 messages make 20,001 lines. The
  // last hundred are messages 19901 to 19999 and that empty line.
  for (int i = 0; i < 20000; ++i) text += "message number " + std::to_string(i) + "\n";
  server_.serve_history(text);
  const auto lines = fetch();
  ASSERT_TRUE(lines.has_value());
  const auto all = lines->lines();
  ASSERT_EQ(all.size(), 100u);
  EXPECT_EQ(all.front(), "message number 19901");
  EXPECT_EQ(all[98], "message number 19999");
  EXPECT_EQ(all.back(), "");
}

TEST_F(ReadMessages, AHugeClaimedSizeCostsNoMemory) {
  server_.script_history([](FakePeer& peer, std::size_t) {
    peer.send("9999999999");
    peer.receive(1);
    peer.send("a little");
  });
  rusage before{};
  ::getrusage(RUSAGE_SELF, &before);
  const auto started = std::chrono::steady_clock::now();
  const auto lines = fetch();
  EXPECT_FALSE(lines.has_value());
  // The failure must come from the server closing early, well before the 2 s timeout.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 2s);
  rusage after{};
  ::getrusage(RUSAGE_SELF, &after);
  // Linux gives ru_maxrss in KiB, so the limit is 64 MiB, against a claim of nearly 10 GB.
  EXPECT_LT(after.ru_maxrss - before.ru_maxrss, 64 * 1024) << "KiB of peak memory grew";
}

TEST_F(ReadMessages, ASilentServerTimesOut) {
  // The client sends nothing more while it waits for a size, so this receive holds the connection
  // open and silent until the client gives up.
  server_.script_history([](FakePeer& peer, std::size_t) { peer.receive(2); });
  const auto lines = fetch(300ms);
  ASSERT_FALSE(lines.has_value());
  EXPECT_EQ(lines.error().code(), ETIMEDOUT);
}

TEST_F(ReadMessages, EveryPathClosesTheConnection) {
  // Counted with the fixture's server already there, so what it holds open is in both counts.
  const std::size_t before = testing::open_descriptor_count();
  server_.script_history([](FakePeer& peer, std::size_t index) {
    // Three endings take turns: closed at once, a size that does not parse, and a complete
    // exchange. Nine fetches run each of them three times.
    if (index % 3 == 0) return;
    peer.send(index % 3 == 1 ? "x" : "1");
    if (peer.receive(1) == "\x01") peer.send("y");
  });
  for (int i = 0; i < 9; ++i) (void)fetch();
  ASSERT_TRUE(server_.wait_for_history_requests(9));  // the server's side is closed too
  EXPECT_EQ(testing::open_descriptor_count(), before);
}

}  // namespace
}  // namespace natter
