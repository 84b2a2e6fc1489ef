// Reading natter-admin's commands.
#include "server/moderation/admin_command.h"

#include "common/number.h"
#include "server/moderation/ban_list.h"

namespace natter::server {
namespace {

// Turns an administrator's words into a checked AdminCommand, or into the reason why not, and
// packs such words into one string and back. admin_request() and admin_words() are the two ends of
// that packed form; parse_admin_command() takes the separate words and reads counts and durations
// within fixed limits. format_duration() goes the other way from parse_duration(), though it may
// write several parts where the parser takes one count and one unit.
constexpr std::uint64_t kMostLastLines = 1'000'000;
// 315,360,000 seconds: ten years of 365 days.
constexpr std::chrono::seconds kMostLasting{std::chrono::days{3650}};

std::unexpected<std::string> bad(std::string what) { return std::unexpected(std::move(what)); }

}  // namespace

// The last character picks the unit and all before it must be the count, so "90s" gives 90 and
// "2h" gives 7200. Zero is refused, as is a unit with no count.
std::expected<std::chrono::seconds, std::string> parse_duration(std::string_view text) {
  const auto wrong = [&] {
    return bad("bad duration \"" + std::string(text) +
               "\": a count and s, m, h or d, such as 90s, 10m, 2h or 7d");
  };
  if (text.size() < 2) return wrong();
  std::uint64_t unit = 0;
  switch (text.back()) {
    case 's':
      unit = 1;
      break;
    case 'm':
      unit = 60;
      break;
    case 'h':
      unit = 3600;
      break;
    case 'd':
      unit = 86400;
      break;
    default:
      return wrong();
  }
  const auto count = parse_number(text.substr(0, text.size() - 1),
                                  static_cast<std::uint64_t>(kMostLasting.count()));
  if (!count || *count == 0) return wrong();
  // Dividing the limit, not multiplying the count, keeps the check clear of overflow. For days it
  // allows 315360000 / 86400 = 3650, so 3650d passes and 3651d does not.
  if (*count > static_cast<std::uint64_t>(kMostLasting.count()) / unit)
    return bad("duration " + std::string(text) + " is longer than ten years");
  return std::chrono::seconds(static_cast<std::int64_t>(*count * unit));
}

// The first word picks the branch, and the first error ends the parse. An option given twice keeps
// its last value.
std::expected<AdminCommand, std::string> parse_admin_command(
    std::span<const std::string_view> words) {
  if (words.empty()) return bad("no command: ban, unban, bans, remove or senders");
  AdminCommand command;
  const std::string_view verb = words[0];
  std::span<const std::string_view> rest = words.subspan(1);
  // The value after an option, which must be there.
  const auto value_of = [&](std::size_t& i) -> std::expected<std::string_view, std::string> {
    if (i + 1 >= rest.size()) return bad(std::string(rest[i]) + " needs a value");
    // Moves the caller's index too, so its loop does not read the value as an argument. The value
    // is taken as it stands: after --reason, even "--for" is the reason.
    return rest[++i];
  };
  if (verb == "ban" || verb == "unban") {
    command.verb = verb == "ban" ? AdminCommand::Verb::kBan : AdminCommand::Verb::kUnban;
    if (rest.empty()) return bad(std::string(verb) + " needs a NETWORK");
    auto network = parse_network(rest[0]);
    if (!network) return bad("bad network \"" + std::string(rest[0]) + "\": " + network.error());
    command.network = *network;
    for (std::size_t i = 1; i < rest.size(); ++i) {
      if (command.verb == AdminCommand::Verb::kUnban)
        return bad("unban takes a NETWORK only: \"" + std::string(rest[i]) + "\"");
      if (rest[i] == "--for") {
        auto value = value_of(i);
        if (!value) return bad(value.error());
        auto lasting = parse_duration(*value);
        if (!lasting) return bad(lasting.error());
        command.lasting = *lasting;
      } else if (rest[i] == "--reason") {
        auto value = value_of(i);
        if (!value) return bad(value.error());
        if (value->size() > kAdminMostReason)
          return bad("the reason is longer than " + std::to_string(kAdminMostReason) + " bytes");
        if (!printable_text(*value)) return bad("the reason holds control characters");
        command.reason = *value;
      } else {
        return bad("unknown argument \"" + std::string(rest[i]) + "\" for ban");
      }
    }
    return command;
  }
  if (verb == "bans") {
    command.verb = AdminCommand::Verb::kBans;
    if (!rest.empty()) return bad("bans takes no arguments");
    return command;
  }
  if (verb == "remove") {
    command.verb = AdminCommand::Verb::kRemove;
    bool have_text = false;
    for (std::size_t i = 0; i < rest.size(); ++i) {
      if (rest[i] == "--exact") {
        command.exact = true;
      } else if (rest[i] == "--last") {
        auto value = value_of(i);
        if (!value) return bad(value.error());
        const auto last = parse_number(*value, kMostLastLines);
        if (!last || *last == 0)
          return bad("--last needs a count of 1 to " + std::to_string(kMostLastLines));
        command.last = *last;
      } else if (!have_text && !rest[i].starts_with("--")) {
        // One TEXT is taken, before or after the options; a second one, or one that starts with
        // "--", ends in the error below.
        have_text = true;
        command.text = rest[i];
      } else {
        return bad("unknown argument \"" + std::string(rest[i]) + "\" for remove");
      }
    }
    // An explicit 0 was refused above, so 0 here means that --last was not given.
    if (command.last != 0 && (have_text || command.exact))
      return bad("remove takes TEXT or --last N, not both");
    // --exact on its own ends here too.
    if (command.last == 0 && !have_text) return bad("remove needs TEXT or --last N");
    // `have_text` tells an empty TEXT from a missing one, so each gets its own message.
    if (have_text && command.text.empty()) return bad("remove needs a TEXT that is not empty");
    if (command.text.find('\n') != std::string::npos)
      return bad("a line holds no line feed: TEXT may not either");
    return command;
  }
  if (verb == "senders") {
    command.verb = AdminCommand::Verb::kSenders;
    for (std::size_t i = 0; i < rest.size(); ++i) {
      if (rest[i] != "--minutes") return bad("unknown argument \"" + std::string(rest[i]) + "\"");
      auto value = value_of(i);
      if (!value) return bad(value.error());
      const auto minutes = parse_number(*value, kAdminMostMinutes);
      if (!minutes || *minutes == 0)
        return bad("--minutes needs a count of 1 to " + std::to_string(kAdminMostMinutes));
      command.minutes = *minutes;
    }
    return command;
  }
  return bad("unknown command \"" + std::string(verb) + "\": ban, unban, bans, remove or senders");
}

// The zero byte ends each word instead of standing between two, so an empty last word survives:
// "remove" and "" become "remove\0\0". A word must hold no zero byte itself, or admin_words()
// would split it.
std::string admin_request(std::span<const std::string_view> words) {
  std::string request;
  for (const std::string_view word : words) {
    request += word;
    request += '\0';
  }
  return request;
}

// The views point into `request`, whose bytes must outlive them. An empty request gives no words.
std::vector<std::string_view> admin_words(std::string_view request) {
  std::vector<std::string_view> words;
  while (!request.empty()) {
    const auto end = request.find('\0');
    // Without a closing zero byte `end` is npos, and the rest of the request is the last word.
    words.push_back(request.substr(0, end));
    request.remove_prefix(end == std::string_view::npos ? request.size() : end + 1);
  }
  return words;
}

std::string format_duration(std::chrono::seconds lasting) {
  auto left = lasting.count();
  // No part below would write anything for zero, and the text would be empty.
  if (left <= 0) return "0s";
  std::string text;
  const auto part = [&](std::int64_t unit, char name) {
    if (left >= unit) {
      if (!text.empty()) text += ' ';
      text += std::to_string(left / unit);
      text += name;
      left %= unit;
    }
  };
  // Largest unit first, since each part leaves only its remainder to the next: 5400 seconds skip
  // the days, give "1h", leave 1800 and end as "1h 30m".
  part(86400, 'd');
  part(3600, 'h');
  part(60, 'm');
  part(1, 's');
  return text;
}

}  // namespace natter::server
