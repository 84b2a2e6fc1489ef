// The options file: what a line says, which line a mistake is on, and that
// the file's options follow the command line's.
#include "server/ops/config_file.h"

#include <gtest/gtest.h>

#include <fstream>

#include "support/temp_dir.h"

namespace natter::server {
namespace {

// Parses text in memory, so the messages expected here start with a bare line number; the path in
// front of it appears only in the errors of options_with_config.
TEST(ConfigFile, ReadsOneOptionALineAndSaysWhichLineIsWrong) {
  const auto lines = parse_config(
      "# natter-server's options\n"
      "\n"
      "post-rate 5   # a comment after the value\n"
      "  allow\t10.0.0.0/8\r\n"
      "history-file /var/lib/natter/my history.txt\n");
  ASSERT_TRUE(lines.has_value()) << lines.error();
  ASSERT_EQ(lines->size(), 3U);
  EXPECT_EQ((*lines)[0].number, 3U);
  EXPECT_EQ((*lines)[0].option, "--post-rate");
  EXPECT_EQ((*lines)[0].value, "5");
  EXPECT_EQ((*lines)[1].option, "--allow");
  // The indent, the tab between name and value and the carriage return before the line feed are
  // all gone from the result.
  EXPECT_EQ((*lines)[1].value, "10.0.0.0/8");
  // Only the first gap splits the line, so a space inside a value survives.
  EXPECT_EQ((*lines)[2].value, "/var/lib/natter/my history.txt");

  const struct {
    const char* text;
    const char* said;
  } wrong[] = {
      {"post-rate 5\npost-burst\n", "2: post-burst needs a value"},
      {"--post-rate 5\n", "1: write the option without its dashes: --post-rate"},
      {"\n\nconfig /etc/other.conf\n", "3: config belongs on the command line"},
      {"help yes\n", "1: help belongs on the command line"},
  };
  for (const auto& c : wrong) {
    const auto parsed = parse_config(c.text);
    ASSERT_FALSE(parsed.has_value()) << c.text;
    EXPECT_EQ(parsed.error(), c.said);
  }
}

TEST(ConfigFile, FollowsTheCommandLineAndNamesTheLineToBlame) {
  const testing::TempDir dir;
  const std::string path = dir.file("natter-server.conf");
  // The temporary stream truncates the file and closes at the end of its statement, so the text is
  // on disk before it is read back. The views in args point into path, which outlives the call.
  const auto with = [&](const std::string& text, std::vector<std::string_view> args) {
    std::ofstream(path) << text;
    args.insert(args.begin(), {"--config", path});
    return options_with_config(args, path);
  };
  const auto options =
      with("post-rate 7\nallow 10.0.0.0/8\n", {"--post-rate", "2", "--allow", "192.168.1.0/24"});
  ASSERT_TRUE(options.has_value()) << options.error();
  EXPECT_EQ(options->post_rate, 7U) << "the file's value wins";
  // One range comes from the command line and one from the file.
  EXPECT_EQ(options->allow.size(), 2U) << "a repeatable option adds";

  const struct {
    const char* text;
    std::string said;
  } wrong[] = {
      {"post-rate 5\n\npost-rate fast\n",
       path + ":3: --post-rate takes a whole number from 0 to 1000000: fast"},
      {"# ok\nrate 5\n", path + ":2: unknown argument: --rate"},
      {"redis 127.0.0.1:6379\nhistory-file /tmp/x\n",
       path + ":2: --redis and --history-file cannot be used together"},
  };
  for (const auto& c : wrong) {
    const auto parsed = with(c.text, {});
    ASSERT_FALSE(parsed.has_value()) << c.text;
    EXPECT_EQ(parsed.error(), c.said);
  }
  // No --config is passed here: the second argument alone decides which file is opened.
  const auto missing = options_with_config({}, dir.file("missing.conf"));
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(missing.error().starts_with(dir.file("missing.conf") + ": No such file"))
      << missing.error();
}

}  // namespace
}  // namespace natter::server
