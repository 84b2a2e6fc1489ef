// The endpoint prompt and the input loop.
#include "main/console_input.h"

#include <unistd.h>

#include <mutex>

#include "client/send_message.h"
#include "main/process.h"
#include "main/trim.h"
#include "view/stdout.h"

namespace natter {

std::optional<std::string> read_host(LineReader& input) {
  // Held from the prompt until the line is read, so that nothing else can be
  // written after the prompt while the user answers it.
  const std::lock_guard lock(stdout_lock());
  if (!write_all(STDOUT_FILENO, kEndpointPrompt)) return std::nullopt;
  std::string line;
  auto read = input.read_line(line);
  if (!read || !*read) return std::nullopt;
  return std::string(trim_white_space(line));
}

std::string choose_endpoint(std::optional<std::string> answer) {
  if (!answer || answer->empty()) return std::string(kDefaultEndpoint);
  return std::move(*answer);
}

void run_input_loop(LineReader& input, std::string_view endpoint) {
  std::string line;
  for (;;) {
    auto read = input.read_line(line);
    if (!read) fail_fatally("Error reading input", read.error());
    if (!*read) return;
    if (auto sent = send_message(endpoint, line); !sent) {
      fail_fatally("Error sending message", sent.error());
    }
  }
}

}  // namespace natter
