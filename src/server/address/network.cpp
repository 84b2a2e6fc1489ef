// Parsing and matching of allowed networks.
#include "server/address/network.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <cstring>
#include <optional>

#include "common/endpoint.h"
#include "common/number.h"

namespace natter::server {
namespace {

constexpr std::array<std::uint8_t, 12> kMappedPrefix{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};

std::array<std::uint8_t, 16> mapped(const in_addr& v4) noexcept {
  std::array<std::uint8_t, 16> key{};
  std::copy(kMappedPrefix.begin(), kMappedPrefix.end(), key.begin());
  std::memcpy(key.data() + 12, &v4, 4);
  return key;
}

// A prefix length of 0 to `width`, in decimal without leading zeros.
std::optional<unsigned> parse_bits(std::string_view text, unsigned width) noexcept {
  // A lone "0" passes, while "08" and "00" are refused.
  if (text.size() > 1 && text.front() == '0') return {};
  const auto value = parse_number(text, width);
  if (!value) return {};
  return static_cast<unsigned>(*value);
}

}  // namespace

// Any family but AF_INET is read as IPv6, so callers must pass one of the two. The port is not
// part of the key.
std::array<std::uint8_t, 16> address_key(const sockaddr_storage& peer) noexcept {
  if (peer.ss_family == AF_INET) return mapped(reinterpret_cast<const sockaddr_in&>(peer).sin_addr);
  std::array<std::uint8_t, 16> key{};
  std::memcpy(key.data(), &reinterpret_cast<const sockaddr_in6&>(peer).sin6_addr, 16);
  return key;
}

std::size_t AddressKeyHash::operator()(const AddressKey& key) const noexcept {
  std::uint64_t a = 0;
  std::uint64_t b = 0;
  std::memcpy(&a, key.data(), 8);
  std::memcpy(&b, key.data() + 8, 8);
  // Mixed down to the low bits too: an IPv4 peer differs only in the high
  // half of `b`, and callers take the hash modulo small powers of two.
  std::uint64_t h = (a * 0x9E3779B97F4A7C15ULL) ^ (b + 0x632BE59BD9B4E019ULL);
  // A product carries differences only upward, so each shift by 32 folds the high half back into
  // the low one.
  h = (h ^ (h >> 32)) * 0xD6E8FEB86659FD93ULL;
  return static_cast<std::size_t>(h ^ (h >> 32));
}

std::expected<Network, std::string> parse_network(std::string_view text) {
  const auto slash = text.find('/');
  // Without a slash the count is npos, which takes the whole text.
  const std::string_view address = text.substr(0, slash);
  Network network;
  if (auto v4 = parse_ipv4(address)) {
    network.address = mapped(*v4);
    network.ipv4 = true;
  } else if (auto v6 = parse_ipv6(address)) {
    std::memcpy(network.address.data(), &*v6, 16);
  } else {
    return std::unexpected(std::string("not a numeric IPv4 or IPv6 address"));
  }
  const unsigned width = network.ipv4 ? 32 : 128;
  unsigned prefix = width;
  if (slash != std::string_view::npos) {
    const auto bits = parse_bits(text.substr(slash + 1), width);
    if (!bits) return std::unexpected(std::string("bad prefix length"));
    prefix = *bits;
  }
  network.prefix = prefix + (128 - width);
  for (unsigned bit = network.prefix; bit < 128; ++bit) {
    if ((network.address[bit / 8] >> (7 - bit % 8)) & 1U) {
      return std::unexpected(std::string("host bits are set past the prefix length"));
    }
  }
  // An IPv4-mapped form names IPv4 peers, which are kept the same way (its
  // prefix is at least 96 bits, or the host bits check above refused it).
  if (std::equal(kMappedPrefix.begin(), kMappedPrefix.end(), network.address.begin()))
    network.ipv4 = true;
  return network;
}

// An IPv4 key comes back whole, whatever `ipv6_prefix` is. With 64, an IPv6 key has bytes 8 to 15
// cleared; with 128 nothing changes.
AddressKey group_key(AddressKey key, unsigned ipv6_prefix) noexcept {
  if (std::equal(kMappedPrefix.begin(), kMappedPrefix.end(), key.begin())) return key;
  for (unsigned bit = ipv6_prefix; bit < 128; ++bit)
    key[bit / 8] &= static_cast<std::uint8_t>(~(0x80U >> (bit % 8)));
  return key;
}

std::string format_network(const Network& network) {
  char text[INET6_ADDRSTRLEN] = {};
  if (network.ipv4) {
    ::inet_ntop(AF_INET, network.address.data() + 12, text, sizeof text);
    return std::string(text) + "/" + std::to_string(network.prefix - 96);
  }
  ::inet_ntop(AF_INET6, network.address.data(), text, sizeof text);
  return std::string(text) + "/" + std::to_string(network.prefix);
}

std::string format_peer(const sockaddr_storage& peer) {
  SocketAddress address;
  address.storage = peer;
  return format_socket_address(address);
}

bool contains(const Network& network, const std::array<std::uint8_t, 16>& key) noexcept {
  const bool key_ipv4 = std::equal(kMappedPrefix.begin(), kMappedPrefix.end(), key.begin());
  // Without this test ::/0 would also match every IPv4 peer, whose key is an IPv6 address too.
  if (key_ipv4 != network.ipv4) return false;
  const unsigned whole = network.prefix / 8;
  if (std::memcmp(network.address.data(), key.data(), whole) != 0) return false;
  const unsigned rest = network.prefix % 8;
  // Must come before the masked byte: with prefix 128 `whole` is 16, one past the end.
  if (rest == 0) return true;
  const auto mask = static_cast<std::uint8_t>(0xFF << (8 - rest));
  return (network.address[whole] & mask) == (key[whole] & mask);
}

std::span<const Network> loopback_networks() noexcept {
  // Built on the first call and kept until the program ends, so the returned span stays valid.
  static const std::array<Network, 2> kLoopback = [] {
    std::array<Network, 2> networks{*parse_network("127.0.0.0/8"), *parse_network("::1/128")};
    return networks;
  }();
  return kLoopback;
}

bool allowed(std::span<const Network> networks, const sockaddr_storage& peer) noexcept {
  const auto key = address_key(peer);
  // An empty list means loopback only, not everyone.
  if (networks.empty()) networks = loopback_networks();
  return std::any_of(networks.begin(), networks.end(),
                     [&](const Network& network) { return contains(network, key); });
}

}  // namespace natter::server
