// natter-admin: sends one command to a natter-server's admin socket and
// prints its answer. The command is checked here first, so a bad one needs
// no server and changes nothing. Exit status: 0 done, 1 the server cannot be
// reached or could not do it, 2 a bad command.
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "server/moderation/admin_command.h"

namespace {

using natter::server::admin_request;
using natter::server::parse_admin_command;

constexpr const char* kDefaultSocket = "/run/natter/admin.sock";
// The server answers within its own limit for an act (30 s); a little more.
constexpr int kAnswerWithinMs = 35'000;

// main hands data() of this to fputs, which reads up to a null byte; that holds because the view
// spans a whole string literal. A view cut from a longer text would print past its end.
constexpr std::string_view kUsage =
    "Usage: natter-admin [--socket PATH] COMMAND\n"
    "\n"
    "Moderates a running natter-server through its admin socket (--admin PATH;\n"
    "default: /run/natter/admin.sock).\n"
    "\n"
    "  ban NETWORK [--for DURATION] [--reason TEXT]\n"
    "                     close every connection from NETWORK (an address, or\n"
    "                     address/bits, IPv4 or IPv6) before a byte is read, for\n"
    "                     DURATION (90s, 10m, 2h, 7d) or until lifted\n"
    "  unban NETWORK      lift the ban of NETWORK\n"
    "  bans               list the bans: who set each, when, until when, and why\n"
    "  remove TEXT [--exact]\n"
    "                     remove every kept line that holds TEXT (a fixed string),\n"
    "                     or that is TEXT with --exact, from every natter's screen\n"
    "                     and from the store\n"
    "  remove --last N    remove the newest N lines\n"
    "  senders [--minutes N]\n"
    "                     the busiest senders of the last N minutes (default 10,\n"
    "                     at most 60)\n"
    "\n"
    "Exit status: 0 done, 1 the server cannot be reached or could not do it,\n"
    "2 a bad command (nothing changed).\n";

// Returns the status it was given, so that main can print and exit in one return statement. Status
// 0 goes to stdout and the rest to stderr, which keeps piped output free of errors. An empty text
// prints nothing, not even a newline.
int say(int status, const std::string& text) {
  std::FILE* to = status == 0 ? stdout : stderr;
  (void)std::fputs(text.c_str(), to);
  if (!text.empty() && text.back() != '\n') (void)std::fputc('\n', to);
  return status;
}

// send may take only part of the bytes, so the view shrinks by what was taken until it is empty.
// MSG_NOSIGNAL turns a peer that has closed into an EPIPE error instead of a SIGPIPE that would
// end the process. On false, errno still tells main why.
bool send_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string_view> words(argv + 1, argv + argc);
  std::string path = kDefaultSocket;
  if (!words.empty() && (words[0] == "--help" || words[0] == "-h")) {
    (void)std::fputs(kUsage.data(), stdout);
    return 0;
  }
  // Recognised only as the first word; anywhere later it is left to the command parser.
  if (!words.empty() && words[0] == "--socket") {
    if (words.size() < 2 || words[1].empty()) return say(2, "natter-admin: --socket needs a path");
    path = words[1];
    words.erase(words.begin(), words.begin() + 2);
  }
  // The parsed command is used only as a check: what is sent below is built from the same words.
  if (auto command = parse_admin_command(words); !command)
    return say(2, "natter-admin: " + command.error());

  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // The path must leave one byte of the zeroed array as its terminator, hence >= and not >: with a
  // 108-byte sun_path, 107 bytes still fit.
  if (path.size() >= sizeof address.sun_path)
    return say(2, "natter-admin: --socket " + path + ": the path is too long");
  std::memcpy(address.sun_path, path.data(), path.size());
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0 || ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0)
    return say(1,
               "natter-admin: cannot reach natter-server at " + path + ": " + std::strerror(errno));
  // Shutting down the write side gives the server an end of stream after the request, while the
  // answer can still be read.
  if (!send_all(fd, admin_request(words)) || ::shutdown(fd, SHUT_WR) != 0)
    return say(1, "natter-admin: " + path + ": " + std::strerror(errno));
  std::string answer;
  char buffer[4096];
  for (;;) {
    pollfd readable{fd, POLLIN, 0};
    // The limit applies to each wait, not to the whole answer: it starts again after every piece
    // received.
    const int ready = ::poll(&readable, 1, kAnswerWithinMs);
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return say(1, "natter-admin: " + path + ": no answer in time");
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return say(1, "natter-admin: " + path + ": " + std::strerror(errno));
    if (n == 0) break;
    answer.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  // An answer is a status digit, a newline and the text: "0\nok" prints "ok" and exits 0. The
  // shortest is "0\n", whose substr(2) is empty.
  if (answer.size() < 2 || answer[1] != '\n' || answer[0] < '0' || answer[0] > '2')
    return say(1, "natter-admin: " + path + ": the server closed without an answer");
  const int status = answer[0] - '0';
  const std::string text = answer.substr(2);
  return say(status, status == 0 ? text : "natter-admin: " + text);
}
