// The ban list and its one-line form.
#include "server/moderation/ban_list.h"

#include <algorithm>

#include "common/number.h"

namespace natter::server {
namespace {

// The next word of `rest`, which loses it and the blank after it.
std::string_view next_word(std::string_view& rest) {
  const auto end = rest.find(' ');
  const std::string_view word = rest.substr(0, end);
  // The npos case stands apart because npos + 1 wraps to 0, which would leave the last word in
  // `rest` for good. Two blanks in a row yield an empty word.
  rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
  return word;
}

constexpr std::uint64_t kMostSeconds = std::uint64_t{1} << 40;

}  // namespace

bool same_network(const Network& a, const Network& b) noexcept {
  // The same address with another prefix is another network, so a /8 and a /16 inside it can both
  // be kept.
  return a.prefix == b.prefix && a.address == b.address;
}

bool printable_text(std::string_view text) noexcept {
  return std::none_of(text.begin(), text.end(), [](char c) {
    // Where char is signed, UTF-8 bytes would compare as negative and count as control characters;
    // unsigned, they pass.
    const auto byte = static_cast<unsigned char>(c);
    return byte < 0x20 || byte == 0x7F;
  });
}

std::string ban_line(const Ban& ban) {
  std::string line = format_network(ban.network);
  line += ' ';
  line += std::to_string(ban.set_at);
  line += ' ';
  line += std::to_string(ban.until);
  line += ' ';
  // An empty login would leave two blanks in a row, which parse_ban_line() reads as an empty word
  // and refuses.
  line += ban.by.empty() ? std::string("-") : ban.by;
  line += ' ';
  line += ban.reason;
  return line;
}

std::expected<Ban, std::string> parse_ban_line(std::string_view line) {
  std::string_view rest = line;
  Ban ban;
  auto network = parse_network(next_word(rest));
  if (!network) return std::unexpected(network.error());
  ban.network = *network;
  const auto set_at = parse_number(next_word(rest), kMostSeconds);
  const auto until = parse_number(next_word(rest), kMostSeconds);
  if (!set_at || !until) return std::unexpected("bad times");
  ban.set_at = static_cast<std::int64_t>(*set_at);
  ban.until = static_cast<std::int64_t>(*until);
  const std::string_view by = next_word(rest);
  if (by.empty() || by.find(' ') != std::string_view::npos) return std::unexpected("no login");
  if (by != "-") ban.by = by;
  if (!printable_text(rest) || !printable_text(ban.by))
    return std::unexpected("control characters");
  // What is left after four words, blanks included: "NETWORK 100 0 - too many posts" gives no
  // login and the reason "too many posts".
  ban.reason = rest;
  return ban;
}

// Keeps at most one ban per network; a replaced ban keeps its place in the list.
void BanList::set(Ban ban) {
  const auto same = std::find_if(bans_.begin(), bans_.end(), [&](const Ban& kept) {
    return same_network(kept.network, ban.network);
  });
  if (same != bans_.end()) {
    *same = std::move(ban);
  } else {
    bans_.push_back(std::move(ban));
  }
}

bool BanList::lift(const Network& network) {
  return std::erase_if(bans_, [&](const Ban& ban) { return same_network(ban.network, network); }) !=
         0;
}

std::size_t BanList::drop_ended(std::int64_t now) {
  return std::erase_if(bans_, [&](const Ban& ban) { return ban.ended(now); });
}

// The first match in list order wins, not the narrowest network. Ended bans are passed over even
// before drop_ended() removes them. The pointer leads into `bans_`, so a change to the list can
// invalidate it.
const Ban* BanList::covering(const AddressKey& key, std::int64_t now) const noexcept {
  for (const Ban& ban : bans_) {
    if (!ban.ended(now) && contains(ban.network, key)) return &ban;
  }
  return nullptr;
}

std::string BanList::text() const {
  std::string text;
  for (const Ban& ban : bans_) {
    text += ban_line(ban);
    text += '\n';
  }
  return text;
}

BanList BanList::parse(std::string_view text, std::size_t& bad) {
  BanList list;
  while (!text.empty()) {
    const auto end = text.find('\n');
    const std::string_view line = text.substr(0, end);
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    if (line.empty()) continue;
    if (auto ban = parse_ban_line(line)) {
      // Through set(), so that of two lines for one network the later one wins.
      list.set(std::move(*ban));
    } else {
      // Added to the caller's count, which is not reset here.
      ++bad;
    }
  }
  return list;
}

}  // namespace natter::server
