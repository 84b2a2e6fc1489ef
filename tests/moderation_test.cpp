// natter-admin's commands as both ends read them, the bans and their one-line
// form, which lines a removal takes, the served tail without them, and the
// senders' minute counts: pure logic, no sockets.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "server/history/history_tail.h"
#include "server/moderation/admin_command.h"
#include "server/moderation/ban_list.h"
#include "server/moderation/line_match.h"
#include "server/posts/sender_tally.h"

namespace natter::server {
namespace {

using namespace std::chrono_literals;

std::expected<AdminCommand, std::string> parse(std::vector<std::string_view> words) {
  return parse_admin_command(words);
}

TEST(AdminCommand, ReadsEachCommand) {
  auto ban = parse({"ban", "192.168.1.0/24", "--for", "2h", "--reason", "spam wave"});
  ASSERT_TRUE(ban) << ban.error();
  EXPECT_EQ(ban->verb, AdminCommand::Verb::kBan);
  EXPECT_EQ(format_network(ban->network), "192.168.1.0/24");
  EXPECT_EQ(ban->lasting, 2h);
  EXPECT_EQ(ban->reason, "spam wave");
  auto forever = parse({"ban", "2001:db8::1"});
  ASSERT_TRUE(forever) << forever.error();
  // Without --for the duration is 0, meaning no end. This cannot be confused with a given
  // duration, since "--for 0s" is refused.
  EXPECT_EQ(forever->lasting, 0s);
  // A bare address becomes a network of that one address, here with the full IPv6 prefix of 128
  // bits.
  EXPECT_EQ(format_network(forever->network), "2001:db8::1/128");

  auto remove = parse({"remove", "--exact", "buy now"});
  ASSERT_TRUE(remove) << remove.error();
  EXPECT_TRUE(remove->exact);
  EXPECT_EQ(remove->text, "buy now");
  auto last = parse({"remove", "--last", "3"});
  ASSERT_TRUE(last) << last.error();
  EXPECT_EQ(last->last, 3u);
  auto senders = parse({"senders", "--minutes", "60"});
  ASSERT_TRUE(senders) << senders.error();
  EXPECT_EQ(senders->minutes, 60u);
  EXPECT_TRUE(parse({"bans"}));
  EXPECT_TRUE(parse({"unban", "10.0.0.0/8"}));

  // What natter-admin sends is what the server reads, words with blanks included.
  const std::vector<std::string_view> words = {"ban", "10.1.0.0/16", "--reason", "a b  c"};
  // The double blank in "a b  c" shows that word boundaries survive the trip: joining the words
  // with blanks and splitting them again would give more words and lose it.
  const std::string request = admin_request(words);
  EXPECT_EQ(admin_words(request), words);
}

TEST(AdminCommand, RefusesWhatIsMalformed) {
  // Besides unknown verbs and options, these cover options without a value, surplus words, and
  // choices that exclude each other, such as a text together with --last. Minutes 0 and 61 lie
  // just outside the accepted range, whose upper end of 60 is read above. Control characters in a
  // reason are refused, and a line feed would also break the one-line form in which a ban is kept.
  const std::vector<std::vector<std::string_view>> bad = {
      {},
      {"frob"},
      {"ban"},
      {"ban", "10.0.0.1/8"},  // host bits past the prefix
      {"ban", "300.1.1.1"},
      {"ban", "example.org"},
      {"ban", "10.0.0.0/8", "--for"},
      {"ban", "10.0.0.0/8", "--for", "5x"},
      {"ban", "10.0.0.0/8", "--for", "0s"},
      {"ban", "10.0.0.0/8", "--for", "-5m"},
      {"ban", "10.0.0.0/8", "--for", "99999999999999d"},
      {"ban", "10.0.0.0/8", "--reason", "line\nfeed"},
      {"ban", "10.0.0.0/8", "--reason", std::string_view("\x1b[2J")},
      {"ban", "10.0.0.0/8", "--colour", "red"},
      {"unban"},
      {"unban", "10.0.0.0/8", "--for", "1h"},
      {"bans", "all"},
      {"remove"},
      {"remove", ""},
      {"remove", "--last", "0"},
      {"remove", "--last", "x"},
      {"remove", "spam", "--last", "2"},
      {"remove", "a", "b"},
      {"senders", "--minutes", "0"},
      {"senders", "--minutes", "61"},
      {"senders", "busy"},
  };
  for (const auto& words : bad) {
    std::string shown;
    for (const auto word : words) shown += "[" + std::string(word) + "]";
    const auto command = parse(words);
    EXPECT_FALSE(command) << shown;
    if (!command) {
      // The error has to fit on one line, even when the refused word itself contains a line feed.
      EXPECT_EQ(command.error().find('\n'), std::string::npos) << command.error();
    }
  }
  const std::string long_reason(kAdminMostReason + 1, 'r');
  EXPECT_FALSE(parse({"ban", "10.0.0.0/8", "--reason", long_reason}));
}

TEST(AdminCommand, Durations) {
  struct Case {
    std::string_view text;
    // Zero can stand for a refusal because no accepted text yields it.
    std::chrono::seconds want;  // 0: refused
  };
  // 3650d and 3651d sit on either side of the upper limit. A number needs exactly one known unit
  // letter, and signs and fractions are refused.
  for (const Case& c : std::vector<Case>{{"90s", 90s},
                                         {"10m", 600s},
                                         {"2h", 7200s},
                                         {"7d", 604800s},
                                         {"3650d", std::chrono::days{3650}},
                                         {"3651d", 0s},
                                         {"s", 0s},
                                         {"1", 0s},
                                         {"1w", 0s},
                                         {"+5s", 0s},
                                         {"1.5h", 0s}}) {
    const auto got = parse_duration(c.text);
    if (c.want == 0s) {
      EXPECT_FALSE(got) << c.text;
    } else {
      ASSERT_TRUE(got) << c.text << ": " << got.error();
      EXPECT_EQ(*got, c.want) << c.text;
    }
  }
  // 3725 is 3600 + 2 * 60 + 5. Units that come to zero are left out, so two whole days print as
  // "2d" alone.
  EXPECT_EQ(format_duration(3725s), "1h 2m 5s");
  EXPECT_EQ(format_duration(std::chrono::seconds(86400 * 2)), "2d");
}

// The network must be valid, since the parse result is dereferenced unchecked. An until of 0 makes
// a ban without an end.
Ban ban_of(std::string_view network, std::int64_t until = 0, std::string reason = {}) {
  return Ban{*parse_network(network), 1000, until, "root", std::move(reason)};
}

TEST(BanList, CoversItsNetworksUntilTheyEnd) {
  BanList list;
  list.set(ban_of("10.0.0.0/8", 2000, "first"));
  list.set(ban_of("2001:db8::/32"));
  // Bans are keyed by network, so setting the same one again leaves two entries, not three.
  list.set(ban_of("10.0.0.0/8", 0, "again"));  // replaces the first
  ASSERT_EQ(list.bans().size(), 2u);
  sockaddr_storage peer{};
  auto& v4 = reinterpret_cast<sockaddr_in&>(peer);
  v4.sin_family = AF_INET;
  v4.sin_addr.s_addr = htonl(0x0A010203);  // 10.1.2.3
  // Time 5000 is past the end of the replaced ban (2000), so a match here also shows that the new
  // end of 0 took effect along with the new reason.
  const Ban* covering = list.covering(address_key(peer), 5000);
  ASSERT_NE(covering, nullptr);
  EXPECT_EQ(covering->reason, "again");
  v4.sin_addr.s_addr = htonl(0x0B010203);  // 11.1.2.3
  EXPECT_EQ(list.covering(address_key(peer), 5000), nullptr);

  BanList ending;
  ending.set(ban_of("10.0.0.0/8", 2000));
  v4.sin_addr.s_addr = htonl(0x0A010203);
  // The end is exclusive: a ban until 2000 still covers at 1999 and no longer at 2000. drop_ended
  // uses the same boundary, so a ban is dropped at the moment it stops covering.
  EXPECT_NE(ending.covering(address_key(peer), 1999), nullptr);
  EXPECT_EQ(ending.covering(address_key(peer), 2000), nullptr);
  EXPECT_EQ(ending.drop_ended(2000), 1u);
  // lift tells whether there was a ban on that network, so the second call returns false.
  EXPECT_TRUE(list.lift(*parse_network("10.0.0.0/8")));
  EXPECT_FALSE(list.lift(*parse_network("10.0.0.0/8")));
}

TEST(BanList, KeptAsLinesThatReadBackAndSkipsWhatIsNotABan) {
  BanList list;
  list.set(ban_of("192.168.1.66/32", 1799087457, "spam wave: 40 lines a second"));
  // An empty name and an empty reason must survive the trip without shifting the other fields of
  // the line.
  list.set(Ban{*parse_network("fd00::/8"), 1000, 0, "", ""});
  const std::string text =
      list.text() + "garbage\n10.0.0.1/8 1 2 root nope\n\n" + "10.0.0.0/8 1 2 root bell\x07\n";
  std::size_t bad = 0;
  const BanList read = BanList::parse(text, bad);
  // Three of the four added lines count as bad: the word without fields, the network with host
  // bits past its prefix, and the reason with a control character. The blank line is skipped
  // without being counted.
  EXPECT_EQ(bad, 3u);
  ASSERT_EQ(read.bans().size(), 2u);
  EXPECT_EQ(read.text(), list.text());
  // The reason is the last field and runs to the end of the line, so its blanks do not split it.
  EXPECT_EQ(read.bans()[0].reason, "spam wave: 40 lines a second");
  EXPECT_EQ(read.bans()[0].until, 1799087457);
  EXPECT_EQ(read.bans()[1].by, "");
}

// Gives one flag per line, at the same index, which is the form HistoryTail::remove takes.
std::vector<bool> removed(const LineMatch& match, const std::vector<std::string_view>& lines) {
  return match.removed(lines);
}

TEST(LineMatch, TakesFixedStringsWholeLinesOrTheNewestSeen) {
  const std::vector<std::string_view> lines = {"a.b", "axb", "buy now", "buy now!", "ok"};
  EXPECT_EQ(removed(LineMatch{"a.b", false, {}}, lines),
            (std::vector<bool>{true, false, false, false, false}))
      << "a fixed string, not a pattern";
  // Without exact the text may stand anywhere in a line, so "buy now!" goes too. With exact,
  // below, only the line equal to it does.
  EXPECT_EQ(removed(LineMatch{"buy now", false, {}}, lines),
            (std::vector<bool>{false, false, true, true, false}));
  EXPECT_EQ(removed(LineMatch{"buy now", true, {}}, lines),
            (std::vector<bool>{false, false, true, false, false}));
  // The newest two as the operator saw them ("buy now!", "ok"), after which
  // "late" and another "ok" were posted: those stay.
  const std::vector<std::string_view> grown = {"a.b", "buy now!", "ok", "late", "ok"};
  // Each seen line takes one equal line, the newest. "ok" therefore takes index 4 and leaves the
  // equal line at index 2, "buy now!" takes index 1, and "late" matches nothing.
  EXPECT_EQ(removed(LineMatch{"", false, {"buy now!", "ok"}}, grown),
            (std::vector<bool>{false, true, false, false, true}));
}

TEST(HistoryTail, RemovedLinesLeaveTheTailAndOldRepliesKeepWhatTheyRead) {
  // The first bound is five lines. The second is far too large to matter here, so only the line
  // count pushes lines out.
  HistoryTail tail(5, 1'000'000);
  // The first line begins with NUL bytes, where strlen would stop at 0, so its length of 3 is
  // given by hand.
  for (const char* line : {"\0\0x", "spam 1", "b", "spam 2", "c"})
    tail.append(std::string_view(line, line[0] == '\0' ? 3 : std::strlen(line)));
  const auto before = tail.snapshot();
  const std::vector<std::string_view> kept = tail.kept();
  const LineMatch match{"spam", false, {}};
  // The flags go by position, so they must come from the lines kept right now: an append between
  // kept and remove could shift them onto other lines.
  EXPECT_EQ(tail.remove(match.removed(kept)), 2u);
  EXPECT_EQ(tail.snapshot().text, std::string_view("\0\0x\nb\nc", 7));
  EXPECT_EQ(tail.snapshot().leading_nuls, 2u);
  // A snapshot taken earlier still reads all 21 bytes, so removal must not change text that a
  // reply may still be using.
  EXPECT_EQ(before.text, std::string_view("\0\0x\nspam 1\nb\nspam 2\nc", 21));
  EXPECT_EQ(tail.lines(), 3u);
  // The bounds go on as before.
  for (const char* line : {"d", "e", "f"}) tail.append(line);
  // Three lines were left and three were added, one over the bound of five, so just the oldest,
  // the one with the NULs, is pushed out. Had the removal not lowered the line count, "b" and "c"
  // would have gone as well.
  EXPECT_EQ(tail.snapshot().text, "b\nc\nd\ne\nf");
}

TEST(SenderTally, SumsTheLastMinutesBusiestFirst) {
  SenderTally tally;
  // A point far from the clock's zero, so that going back 30 minutes or a full hour stays in
  // positive time.
  const auto at = std::chrono::steady_clock::time_point(std::chrono::hours(1000));
  const Sender one = sender_of_login(1001);
  const Sender two = sender_of_machine();
  for (int i = 0; i < 5; ++i) tally.count(one, SenderTally::Kind::kStored, at - 30min);
  for (int i = 0; i < 3; ++i) tally.count(two, SenderTally::Kind::kSlowed, at);
  tally.count(two, SenderTally::Kind::kRefused, at);
  tally.count(one, SenderTally::Kind::kStored, at);

  // The two windows rank the senders differently. In the last 10 minutes two has 3 + 1 = 4 and one
  // has 1, since its five older lines fall outside. Over 60 minutes one has 5 + 1 = 6 and comes
  // first.
  auto recent = tally.busiest(10, at, 10);
  ASSERT_EQ(recent.size(), 2u);
  EXPECT_EQ(recent[0].sender, two);
  EXPECT_EQ(recent[0].slowed, 3u);
  EXPECT_EQ(recent[0].refused, 1u);
  EXPECT_EQ(recent[1].stored, 1u);
  auto hour = tally.busiest(60, at, 10);
  EXPECT_EQ(hour[0].sender, one);
  EXPECT_EQ(hour[0].stored, 6u);
  // The last argument caps how many senders are returned.
  EXPECT_EQ(tally.busiest(60, at, 1).size(), 1u);
  // An hour on, what was counted has passed.
  EXPECT_TRUE(tally.busiest(60, at + 61min, 10).empty());
}

}  // namespace
}  // namespace natter::server
