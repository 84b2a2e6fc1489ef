// natter-server's entry: arguments, listening sockets, then the event loop.
#include <unistd.h>

#include <csignal>
#include <string>
#include <vector>

#include "server/options.h"
#include "server/server.h"

namespace {

void say(int fd, const std::string& text) { (void)!::write(fd, text.data(), text.size()); }

}  // namespace

int main(int argc, char** argv) {
  (void)std::signal(SIGPIPE, SIG_IGN);
  const std::vector<std::string_view> args(argv + 1, argv + argc);
  const auto options = natter::server::parse_options(args);
  if (!options) {
    say(STDERR_FILENO,
        "natter-server: " + options.error() + "\n" + "Try 'natter-server --help'.\n");
    return 2;
  }
  if (options->help) {
    say(STDOUT_FILENO, std::string(natter::server::kUsage));
    return 0;
  }
  auto server = natter::server::Server::create(*options);
  if (!server) {
    say(STDERR_FILENO, "natter-server: " + server.error() + "\n");
    return 2;
  }
  std::string where;
  for (const auto& address : (*server)->addresses()) where += (where.empty() ? "" : ", ") + address;
  say(STDERR_FILENO, "natter-server: listening on " + where + "\n");
  return (*server)->run();
}
