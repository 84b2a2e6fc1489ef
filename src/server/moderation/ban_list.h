// Bans: networks whose peers are closed before a byte is read, each with who
// set it, when, why and until when, and the one line a ban is kept as (in
// the bans file, in Redis). Pure logic: no clock, no system calls; times are
// Unix seconds, handed in.
//
// Thread rules: values.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "server/address/network.h"

namespace natter::server {

struct Ban {
  Network network;
  std::int64_t set_at = 0;  // Unix seconds
  std::int64_t until = 0;   // Unix seconds; 0 while it is not lifted
  std::string by;           // the login that set it, as the admin socket's peer
  std::string reason;       // printable, no line feed; may be empty

  bool ended(std::int64_t now) const noexcept { return until != 0 && now >= until; }
};

bool same_network(const Network& a, const Network& b) noexcept;

// "NETWORK SET_AT UNTIL BY REASON": the reason is the rest of the line, the
// login a word without blanks ("-" for none).
std::string ban_line(const Ban& ban);
std::expected<Ban, std::string> parse_ban_line(std::string_view line);

// What an operator may write as a reason or a login: printable, without
// control characters or line feeds, so that a ban stays one line wherever it
// is kept or shown.
bool printable_text(std::string_view text) noexcept;

class BanList {
 public:
  // Sets `ban`, replacing one of the same network.
  void set(Ban ban);
  // False when no ban of that network was set.
  bool lift(const Network& network);
  // Drops those that ended by `now`; how many.
  std::size_t drop_ended(std::int64_t now);
  // The ban that covers `key` at `now`, none when no ban does.
  const Ban* covering(const AddressKey& key, std::int64_t now) const noexcept;
  const std::vector<Ban>& bans() const noexcept { return bans_; }
  bool empty() const noexcept { return bans_.empty(); }

  // The list as kept: one ban_line() each, line feeds after each.
  std::string text() const;
  // A kept list; lines that do not parse are skipped and counted in `bad`.
  static BanList parse(std::string_view text, std::size_t& bad);

 private:
  std::vector<Ban> bans_;
};

}  // namespace natter::server
