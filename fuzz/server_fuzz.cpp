// natter-server's loops driven in-process by a script of peer actions on
// socketpairs or real connections to its listener: connect, send some bytes,
// read some, reset, close, end a post, time moving on, turns of the loops,
// and the server's own: a reload (whose new program cannot start, so the
// loops let go of the listeners and take them again) and a stop. Whatever
// the peers do, nothing may crash, and once they are all gone and their time
// limits have passed, every descriptor must have come back.
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <vector>

#include "common/endpoint.h"
#include "server/server.h"

namespace {

using namespace std::chrono_literals;
using natter::server::ClientSocket;
using natter::server::Server;

constexpr std::size_t kPeers = 6;

class Script {
 public:
  Script(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}
  bool done() const { return at_ >= size_; }
  std::uint8_t next() { return at_ < size_ ? data_[at_++] : 0; }

 private:
  const std::uint8_t* data_;
  std::size_t size_;
  std::size_t at_ = 0;
};

natter::server::Options options_for(std::uint8_t pick) {
  natter::server::Options options;
  options.listen = "127.0.0.1:0";
  options.history_loops = 1;
  options.hold = (pick & 1) != 0 ? 0ms : 240ms;
  options.max_post = 64;
  options.max_pending = 256;
  options.max_per_address = 1 + (pick >> 1) % 3;
  options.keep_lines = 100;
  options.max_history = 4096;
  options.max_reply_memory = 8192;
  options.stall_timeout = 1000ms;
  return options;
}

void end(int& fd, bool reset) {
  if (fd < 0) return;
  if (reset) {
    // Unread bytes make a close a reset of the other side.
    char junk[4096];
    while (::recv(fd, junk, sizeof junk, MSG_DONTWAIT) > 0) {
    }
    (void)::send(fd, "x", 1, MSG_NOSIGNAL | MSG_DONTWAIT);
  }
  ::close(fd);
  fd = -1;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  static natter::server::Log log(::open("/dev/null", O_WRONLY | O_CLOEXEC));
  Script script(data, size);
  const natter::server::Options options = options_for(script.next());
  auto server = Server::create(options, log, Server::Threads::kCaller);
  if (!server) std::abort();
  std::array<int, kPeers> peers;
  peers.fill(-1);
  std::uint8_t source = 1;
  std::size_t connections = 0;
  const auto listener = natter::parse_socket_address((*server)->addresses().front());
  if (!listener) std::abort();
  bool stopped = false;
  while (!script.done() && !stopped) {
    const std::uint8_t op = script.next();
    int& peer = peers[(op >> 4) % kPeers];
    switch (op & 15) {
      case 0: {  // a new connection, from one of a few addresses
        end(peer, false);
        int ends[2];
        if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, ends) != 0)
          std::abort();
        sockaddr_storage address{};
        auto& v4 = reinterpret_cast<sockaddr_in&>(address);
        v4.sin_family = AF_INET;
        v4.sin_addr.s_addr = htonl(0x7F000000U | (source++ % 3));
        (*server)->pass_in(ClientSocket(ends[0], (*server)->budget()), address);
        peer = ends[1];
        ++connections;
        break;
      }
      case 1: {  // some bytes: the request byte is usually 0x00 or 0x01
        const std::size_t count = script.next() % 80;
        std::vector<char> bytes(count);
        for (char& byte : bytes)
          byte = static_cast<char>(script.next() % 3 == 0 ? 1 : script.next());
        if (peer >= 0) (void)::send(peer, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        break;
      }
      case 2: {  // read some
        char buffer[512];
        if (peer >= 0) (void)::recv(peer, buffer, 1 + script.next() % sizeof buffer, MSG_DONTWAIT);
        break;
      }
      case 3:
        end(peer, true);
        break;
      case 4:
        end(peer, false);
        break;
      case 5:  // a post's end of stream
        if (peer >= 0) ::shutdown(peer, SHUT_WR);
        break;
      case 6:
        (*server)->advance_clock(std::chrono::milliseconds(script.next() * 10));
        break;
      case 7: {  // a real connection, which a loop accepts
        end(peer, false);
        peer = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        if (peer < 0) std::abort();
        (void)::connect(peer, listener->get(), listener->length);
        ++connections;
        break;
      }
      case 8:  // a reload whose new program cannot be started
        (*server)->reload({});
        break;
      case 9:
        (void)(*server)->stop();
        stopped = true;
        break;
      default:
        for (int turns = 1 + script.next() % 4; turns > 0; --turns)
          if (!(*server)->turn(0ms)) std::abort();
        break;
    }
  }
  // Everyone leaves; past every time limit, every descriptor is back. Each
  // turn serves at least one waiting connection of every address.
  for (int& peer : peers) end(peer, false);
  for (std::size_t round = 0; round < 40 + connections && (*server)->budget().open() != 0;
       ++round) {
    (*server)->advance_clock(500ms);
    if (!(*server)->turn(0ms)) std::abort();
  }
  if ((*server)->budget().open() != 0) std::abort();
  return 0;
}
