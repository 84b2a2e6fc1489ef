// The main thread's dialogue with standard input: the endpoint prompt and the
// input loop that posts each line.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "main/line_reader.h"

namespace natter {

inline constexpr std::string_view kDefaultEndpoint = "localhost:11234";
inline constexpr std::string_view kEndpointPrompt = "Host (default: localhost:11234) > ";

// Shows the endpoint prompt on standard output and reads the endpoint line,
// trimmed of white space. Nothing when the prompt cannot be shown (no input is
// then read), at end of input, or when the line cannot be read.
std::optional<std::string> read_host(LineReader& input);

// The endpoint text that read_host's answer selects.
std::string choose_endpoint(std::optional<std::string> answer);

// Posts every further line to `endpoint` until end of input. A line that cannot
// be read and a post that fails end the process with the fatal diagnostic.
void run_input_loop(LineReader& input, std::string_view endpoint);

}  // namespace natter
