// Reading the options file and parsing it with the command line.
#include "server/ops/config_file.h"

#include "server/ops/read_file.h"
#include "server/ops/tunables.h"

namespace natter::server {
namespace {

// Turns the options file into extra command-line arguments, so that parse_options() judges both by
// the same rules. parse_config() checks only the shape of each line; whether an option exists or
// its value is valid comes out when options_with_config() parses the joined list. If that fails,
// the list is built up again line by line to find the one to name.
std::string_view trim(std::string_view text) {
  const auto first = text.find_first_not_of(" \t\r");
  if (first == std::string_view::npos) return {};
  const auto last = text.find_last_not_of(" \t\r");
  return text.substr(first, last - first + 1);
}

}  // namespace

std::expected<std::vector<ConfigLine>, std::string> parse_config(std::string_view text) {
  std::vector<ConfigLine> lines;
  std::size_t number = 0;
  while (!text.empty()) {
    ++number;
    const auto end = text.find('\n');
    std::string_view line = text.substr(0, end);
    // Without a last line feed the rest of the text is the line, and the loop ends after it.
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    // A '#' cuts the line wherever it stands, even inside a value. Blank and comment lines were
    // counted above, so numbers match an editor's.
    line = trim(line.substr(0, line.find('#')));
    if (line.empty()) continue;
    const auto space = line.find_first_of(" \t");
    const std::string_view name = line.substr(0, space);
    // Only a blank separates name from value: "post-rate=5" is all name, and is refused below as
    // needing a value.
    const std::string_view value =
        space == std::string_view::npos ? std::string_view() : trim(line.substr(space));
    const auto at = [&](const std::string& why) {
      return std::unexpected(std::to_string(number) + ": " + why);
    };
    if (name.starts_with('-'))
      return at("write the option without its dashes: " + std::string(name));
    if (name == "config" || name == "help" || name == "version")
      return at(std::string(name) + " belongs on the command line");
    if (value.empty()) return at(std::string(name) + " needs a value");
    lines.push_back({number, "--" + std::string(name), std::string(value)});
  }
  return lines;
}

std::expected<Options, std::string> options_with_config(const std::vector<std::string_view>& args,
                                                        const std::string& path) {
  auto text = read_file(path, kMostConfigBytes);
  if (!text) return std::unexpected(path + ": " + text.error());
  auto lines = parse_config(*text);
  if (!lines) return std::unexpected(path + ":" + lines.error());
  // The views added here point into the strings of `lines`, which must stay unchanged while they
  // are in use.
  std::vector<std::string_view> all(args);
  for (const ConfigLine& line : *lines) {
    all.push_back(line.option);
    all.push_back(line.value);
  }
  auto options = parse_options(all);
  if (options) return options;
  // The line to blame: the first after which the command line and the file
  // so far say the same thing is wrong.
  std::vector<std::string_view> upto(args);
  for (const ConfigLine& line : *lines) {
    upto.push_back(line.option);
    upto.push_back(line.value);
    // A shorter list can fail for another reason that a later line cures, so only the same message
    // counts.
    if (auto partial = parse_options(upto); !partial && partial.error() == options.error())
      return std::unexpected(path + ":" + std::to_string(line.number) + ": " + options.error());
  }
  return std::unexpected(path + ": " + options.error());
}

}  // namespace natter::server
