// Networks for --allow: "192.168.1.0/24", "fd00::/8" or a single address, and
// the test of a peer address against them. Pure logic, no system calls.
#pragma once

#include <sys/socket.h>

#include <array>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>

namespace natter::server {

// An IPv4 network is kept as its IPv4-mapped IPv6 form (::ffff:a.b.c.d), so
// that one comparison serves both families and mapped peers match as IPv4.
struct Network {
  std::array<std::uint8_t, 16> address{};
  unsigned prefix = 0;  // in bits of the 128
  bool ipv4 = false;
};

// The 16 bytes of a peer address, IPv4 as IPv4-mapped IPv6.
using AddressKey = std::array<std::uint8_t, 16>;
AddressKey address_key(const sockaddr_storage& peer) noexcept;
struct AddressKeyHash {
  std::size_t operator()(const AddressKey& key) const noexcept;
};

// A network, or what is wrong with the text (bad prefix length, host bits set,
// anything but a numeric address).
std::expected<Network, std::string> parse_network(std::string_view text);

bool contains(const Network& network, const std::array<std::uint8_t, 16>& key) noexcept;

// The key that per-address rules count a peer by: an IPv4 peer by its
// address, an IPv6 peer by its first `ipv6_prefix` bits (one host's /64 is
// one address).
AddressKey group_key(AddressKey key, unsigned ipv6_prefix) noexcept;

// "192.168.1.0/24", "fd00::/8".
std::string format_network(const Network& network);

// A peer as the log names it: "127.0.0.1:40000", "[::1]:40000".
std::string format_peer(const sockaddr_storage& peer);

// Loopback, the rule without --allow: 127.0.0.0/8 and ::1.
std::span<const Network> loopback_networks() noexcept;

bool allowed(std::span<const Network> networks, const sockaddr_storage& peer) noexcept;

}  // namespace natter::server
