// What telling a loopback sender costs, beside getsockname().
#include "server/net/sender.h"
#include "server_bench/harness.h"

namespace natter::bench::server {

// What telling a loopback sender costs: the lookup of a peer's owner, for a
// peer still connected and for one that has closed (natter's post), beside
// the getsockname() that it begins with. Three runs of 100,000 each.
void lookup(const Run& /*run*/) {
  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (listener < 0 || ::bind(listener, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
      ::listen(listener, 4) != 0 ||
      ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    std::printf("\n(lookup: no loopback listener)\n");
    return;
  }
  auto owners = natter::server::PeerOwners::open();
  if (!owners) {
    std::printf("\n(lookup: no socket diagnostics here)\n");
    (void)::close(listener);
    return;
  }
  constexpr int kLookups = 100'000;
  const auto each = [&](const auto& work) {
    const auto began = Clock::now();
    for (int i = 0; i < kLookups; ++i) work();
    return std::chrono::duration<double, std::micro>(Clock::now() - began).count() / kLookups;
  };
  std::printf(
      "\n| sender lookup, µs each (3 runs) | connected | closed | getsockname() alone |\n"
      "|---|---|---|---|\n");
  for (int round = 0; round < 3; ++round) {
    const int client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    (void)::connect(client, reinterpret_cast<sockaddr*>(&address), sizeof address);
    sockaddr_storage peer{};
    socklen_t peer_length = sizeof peer;
    const int fd =
        ::accept4(listener, reinterpret_cast<sockaddr*>(&peer), &peer_length, SOCK_CLOEXEC);
    const double connected = each([&] { (void)owners->identify(fd, peer, 64, false); });
    const double alone = each([&] {
      sockaddr_storage local{};
      socklen_t local_length = sizeof local;
      (void)::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &local_length);
    });
    (void)::close(client);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    const double closed = each([&] { (void)owners->identify(fd, peer, 64, false); });
    (void)::close(fd);
    std::printf("| run %d | %.2f | %.2f | %.2f |\n", round + 1, connected, closed, alone);
  }
  (void)::close(listener);
}

}  // namespace natter::bench::server
