// The options file (--config PATH): the options that an operator changes
// with a reload. One option a line, written as the long option without its
// dashes, then its value ("post-rate 5", "allow 10.0.0.0/8"; a repeatable
// one on a line each); '#' starts a comment, and blank lines say nothing.
// Read at the start, after the command line, so that the file's win, and so
// read again by the new program of every reload. Pure logic besides the read.
//
// Thread rules: none; called once, before the server starts.
#pragma once

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "server/ops/options.h"

namespace natter::server {

struct ConfigLine {
  std::size_t number;  // from 1
  std::string option;  // "--post-rate"
  std::string value;
};

// The options that `text` holds, or the line to show ("LINE: why").
std::expected<std::vector<ConfigLine>, std::string> parse_config(std::string_view text);

// The command line's `args` and then those of the file at `path`, parsed
// together; an error names the file and, where one line is to blame, the
// line ("PATH:LINE: why").
std::expected<Options, std::string> options_with_config(const std::vector<std::string_view>& args,
                                                        const std::string& path);

}  // namespace natter::server
