// natter-admin's commands, as both ends read them: natter-admin checks a
// command before it connects (so a bad one changes nothing and needs no
// server), and the server checks it again, since the socket's peer is
// another program. Pure logic.
//
// On the admin socket a request is the command's words, each ended by a NUL
// byte, then the end of the stream (the client shuts its writing side); the
// answer is one status digit (0 done, 1 the server could not do it now, 2 a
// bad command), a line feed, and the text to print.
//
// Thread rules: values.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "server/address/network.h"

namespace natter::server {

struct AdminCommand {
  enum class Verb : std::uint8_t { kBan, kUnban, kBans, kRemove, kSenders };
  Verb verb = Verb::kBans;
  Network network{};                // ban, unban
  std::chrono::seconds lasting{0};  // ban: 0 until lifted
  std::string reason;               // ban
  std::string text;                 // remove: a fixed string, or a whole line with `exact`
  bool exact = false;               // remove
  std::uint64_t last = 0;           // remove --last N: the newest N lines instead
  std::uint64_t minutes = 10;       // senders
};

inline constexpr std::uint64_t kAdminMostMinutes = 60;
inline constexpr std::size_t kAdminMostReason = 200;
inline constexpr std::size_t kAdminMostRequest = std::size_t{64} * 1024;

// "90s", "10m", "2h", "7d": a count of 1 or more and its unit, at most ten years.
std::expected<std::chrono::seconds, std::string> parse_duration(std::string_view text);

// The words after the program's name (and its --socket); the error is the
// line to show.
std::expected<AdminCommand, std::string> parse_admin_command(
    std::span<const std::string_view> words);

// A request's bytes, and its words again.
std::string admin_request(std::span<const std::string_view> words);
std::vector<std::string_view> admin_words(std::string_view request);

// "2h 5m", "40s": a duration as the answers show it.
std::string format_duration(std::chrono::seconds lasting);

}  // namespace natter::server
