// Parsing of natter-server's arguments.
#include "server/options.h"

#include <charconv>

namespace natter::server {
namespace {

// Turns the arguments into Options in one pass from left to right, ending at the first one that is
// wrong. Every option but the help flag uses up the argument after it, and a repeated option keeps
// its last value. Numbers go through parse_number(), which wants the whole text used up, so "10s",
// "-1" and a value too big for 64 bits are refused.
bool parse_number(std::string_view text, std::uint64_t& value) {
  if (text.empty()) return false;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  return error == std::errc() && end == text.data() + text.size();
}

}  // namespace

std::expected<Options, std::string> parse_options(const std::vector<std::string_view>& args) {
  Options options;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string_view arg = args[i];
    if (arg == "--help" || arg == "-h") {
      options.help = true;
      continue;
    }
    if (arg != "--listen" && arg != "--max-history" && arg != "--stall-timeout") {
      return std::unexpected("unknown argument: " + std::string(arg));
    }
    if (i + 1 == args.size()) return std::unexpected(std::string(arg) + " needs a value");
    // Taken as it stands, even if it looks like an option itself.
    const std::string_view value = args[++i];
    std::uint64_t number = 0;
    if (arg == "--listen") {
      options.listen = value;
    } else if (!parse_number(value, number)) {
      return std::unexpected(std::string(arg) + " takes a whole number: " + std::string(value));
    } else if (arg == "--max-history") {
      if (number > kMaxHistoryBytes) {
        return std::unexpected("--max-history is at most " + std::to_string(kMaxHistoryBytes));
      }
      options.max_history = number;
    } else {
      // The upper bound is one hour; 0 is refused here, while --max-history accepts it.
      if (number == 0 || number > 3'600'000) {
        return std::unexpected("--stall-timeout takes 1 to 3600000 milliseconds");
      }
      options.stall_timeout = std::chrono::milliseconds(number);
    }
  }
  return options;
}

}  // namespace natter::server
