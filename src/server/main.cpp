// natter-server's entry: arguments, the history, listening sockets, then the
// event loop.
#include <malloc.h>
#include <unistd.h>

#include <csignal>
#include <string>
#include <vector>

#include "server/ops/config_file.h"
#include "server/ops/handover.h"
#include "server/ops/log.h"
#include "server/ops/options.h"
#include "server/server.h"

int main(int argc, char** argv) {
  (void)std::signal(SIGPIPE, SIG_IGN);
  (void)std::signal(SIGXFSZ, SIG_IGN);  // a file size limit fails the write instead
  // Large blocks (history blocks, long posts) are mapped and unmapped on
  // their own. glibc would otherwise raise this threshold to the largest
  // block freed, serve later long posts from the heap, and keep what a flood
  // of them left behind: the resident memory would then follow the worst
  // moment since the start, not what is held now.
  (void)::mallopt(M_MMAP_THRESHOLD, 128 * 1024);
  natter::server::Log log(STDERR_FILENO);
  using natter::server::Cause;
  const std::vector<std::string_view> args(argv + 1, argv + argc);
  auto options = natter::server::parse_options(args);
  // The file's options follow the command line's, and are read again by the
  // new program at every reload.
  if (options && !options->config.empty())
    options = natter::server::options_with_config(args, options->config);
  if (!options) {
    log.line(Cause::kStatus, options.error());
    log.line(Cause::kStatus, "Try 'natter-server --help'.");
    return 2;
  }
  if (options->version) {
    const std::string version = std::string("natter-server ") + NATTER_VERSION + "\n";
    return ::write(STDOUT_FILENO, version.data(), version.size()) ==
                   static_cast<ssize_t>(version.size())
               ? 0
               : 1;
  }
  if (options->help) {
    const std::string usage = natter::server::usage();
    return ::write(STDOUT_FILENO, usage.data(), usage.size()) == static_cast<ssize_t>(usage.size())
               ? 0
               : 1;
  }
  // Taken now: a reload runs what is installed at this path then.
  const natter::server::Program program{natter::server::program_path(argv[0]), argv};
  auto server = natter::server::Server::create(*options, log);
  if (!server) {
    log.line(Cause::kStatus, server.error());
    return 2;
  }
  // From here on the server runs: its lines carry their time.
  log.stamp_times(STDERR_FILENO);
  std::string where;
  for (const auto& address : (*server)->addresses()) where += (where.empty() ? "" : ", ") + address;
  log.line(Cause::kStatus, "listening on " + where + " (version " NATTER_VERSION ")");
  return (*server)->run(program);
}
