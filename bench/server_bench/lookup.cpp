// What telling a loopback sender costs, beside getsockname().
#include "server/net/sender.h"
#include "server_bench/harness.h"

namespace natter::bench::server {

// What telling a loopback sender costs: the lookup of a peer's owner, for a
// peer still connected and for one that has closed (natter's post), beside
// the getsockname() that it begins with; and per connection when a loop asks
// for 64 connected ones together, as it does for the history requests of one
// accept, with the listener's address known. Three runs of 100,000 each.
void lookup(const Run& /*run*/) {
  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (listener < 0 || ::bind(listener, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
      ::listen(listener, 128) != 0 ||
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
      "\n| sender lookup, µs each (3 runs) | connected | closed | getsockname() alone | 64 "
      "connected asked together, each |\n|---|---|---|---|---|\n");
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
    // 64 more connections, asked for together.
    constexpr int kTogether = 64;
    std::vector<int> clients;
    std::vector<int> accepted;
    std::vector<sockaddr_storage> peers(kTogether);
    for (int i = 0; i < kTogether; ++i) {
      clients.push_back(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
      (void)::connect(clients.back(), reinterpret_cast<sockaddr*>(&address), sizeof address);
      socklen_t size = sizeof peers[static_cast<std::size_t>(i)];
      accepted.push_back(::accept4(listener,
                                   reinterpret_cast<sockaddr*>(&peers[static_cast<std::size_t>(i)]),
                                   &size, SOCK_CLOEXEC));
    }
    sockaddr_storage local{};
    std::memcpy(&local, &address, sizeof address);
    std::vector<natter::server::PeerOwners::Ask> asks;
    asks.reserve(kTogether);
    for (int i = 0; i < kTogether; ++i)
      asks.push_back({accepted[static_cast<std::size_t>(i)],
                      &peers[static_cast<std::size_t>(i)],
                      &local,
                      false,
                      {}});
    constexpr int kExchanges = kLookups / kTogether;
    constexpr int kAsked = kExchanges * kTogether;
    const auto together_began = Clock::now();
    for (int i = 0; i < kExchanges; ++i) owners->identify_all(asks, 64);
    const double together =
        std::chrono::duration<double, std::micro>(Clock::now() - together_began).count() / kAsked;
    for (const int one : clients) (void)::close(one);
    for (const int one : accepted) (void)::close(one);
    (void)::close(client);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    const double closed = each([&] { (void)owners->identify(fd, peer, 64, false); });
    (void)::close(fd);
    std::printf("| run %d | %.2f | %.2f | %.2f | %.2f |\n", round + 1, connected, closed, alone,
                together);
  }
  (void)::close(listener);
}

}  // namespace natter::bench::server
