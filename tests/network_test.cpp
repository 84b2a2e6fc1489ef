// Allowed networks: parsing, and which peers each one lets in.
#include "server/address/network.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>

#include <cstring>

namespace natter::server {
namespace {

sockaddr_storage peer(const char* text) {
  sockaddr_storage storage{};
  if (std::strchr(text, ':') == nullptr) {
    auto& in = reinterpret_cast<sockaddr_in&>(storage);
    in.sin_family = AF_INET;
    ::inet_pton(AF_INET, text, &in.sin_addr);
  } else {
    auto& in6 = reinterpret_cast<sockaddr_in6&>(storage);
    in6.sin6_family = AF_INET6;
    ::inet_pton(AF_INET6, text, &in6.sin6_addr);
  }
  return storage;
}

TEST(Network, LetsInExactlyThePeersInside) {
  struct Case {
    const char* network;
    const char* peer;
    bool in;
  };
  const Case cases[] = {
      {"192.168.1.0/24", "192.168.1.0", true},
      {"192.168.1.0/24", "192.168.1.255", true},
      {"192.168.1.0/24", "192.168.2.1", false},
      {"192.168.1.0/24", "::ffff:192.168.1.7", true},  // mapped peers match as IPv4
      {"192.168.1.0/24", "::ffff:192.168.9.7", false},
      {"10.0.0.0/8", "10.255.255.255", true},
      {"10.0.0.0/8", "11.0.0.0", false},
      {"172.16.0.0/12", "172.31.0.1", true},
      {"172.16.0.0/12", "172.32.0.1", false},
      {"0.0.0.0/0", "203.0.113.9", true},
      {"0.0.0.0/0", "2001:db8::1", false},  // an IPv4 network never matches IPv6
      {"127.0.0.2", "127.0.0.2", true},     // an address alone is one host
      {"127.0.0.2", "127.0.0.3", false},
      {"fd00::/8", "fd12:3456::1", true},
      {"fd00::/8", "fe80::1", false},
      {"fd00::/8", "::ffff:10.0.0.1", false},
      {"2001:db8::/33", "2001:db8:7fff::1", true},
      {"2001:db8::/33", "2001:db8:8000::1", false},
      {"::/0", "::1", true},
      {"::/0", "10.0.0.1", false},
      {"::1/128", "::1", true},
      {"::1/128", "::2", false},
      // IPv4-mapped forms name IPv4 peers.
      {"::ffff:127.0.0.1", "127.0.0.1", true},
      {"::ffff:127.0.0.1", "127.0.0.2", false},
      {"::ffff:0.0.0.0/96", "203.0.113.9", true},
      {"::ffff:0.0.0.0/96", "2001:db8::1", false},
      {"::ffff:10.0.0.0/104", "10.1.2.3", true},
  };
  for (const Case& c : cases) {
    const auto network = parse_network(c.network);
    // The assertion comes before the dereference below, and error() is evaluated only when parsing
    // failed.
    ASSERT_TRUE(network.has_value()) << c.network << ": " << network.error();
    const Network networks[] = {*network};
    EXPECT_EQ(allowed(networks, peer(c.peer)), c.in) << c.network << " and " << c.peer;
  }
}

TEST(Network, LoopbackOnlyWithoutAllow) {
  for (const char* in : {"127.0.0.1", "127.9.8.7", "::1", "::ffff:127.0.0.1"})
    EXPECT_TRUE(allowed({}, peer(in))) << in;
  for (const char* out : {"10.0.0.1", "128.0.0.1", "::2", "fe80::1", "::ffff:10.0.0.1"})
    EXPECT_FALSE(allowed({}, peer(out))) << out;
}

TEST(Network, RejectsMalformedNetworks) {
  struct Case {
    const char* text;
    const char* error;
  };
  // Errors are compared by exact text, so rewording one means changing it here. In "::ffff:0:0/80"
  // the ffff group occupies bits 80 to 95, past the prefix, whereas the /96 form used above covers
  // it.
  const Case cases[] = {
      {"10.0.0.1/8", "host bits are set past the prefix length"},
      {"fd00::1/8", "host bits are set past the prefix length"},
      {"10.0.0.0/33", "bad prefix length"},
      {"fd00::/129", "bad prefix length"},
      {"10.0.0.0/", "bad prefix length"},
      {"10.0.0.0/08", "bad prefix length"},
      {"10.0.0.0/+8", "bad prefix length"},
      {"10.0.0.0/8/8", "bad prefix length"},
      {"localhost", "not a numeric IPv4 or IPv6 address"},
      {"localhost/8", "not a numeric IPv4 or IPv6 address"},
      {"10.0.0/8", "not a numeric IPv4 or IPv6 address"},
      {"010.0.0.0/8", "not a numeric IPv4 or IPv6 address"},
      {"[fd00::]/8", "not a numeric IPv4 or IPv6 address"},
      {"", "not a numeric IPv4 or IPv6 address"},
      {"::ffff:0:0/80", "host bits are set past the prefix length"},
  };
  for (const Case& c : cases) {
    const auto network = parse_network(c.text);
    ASSERT_FALSE(network.has_value()) << c.text;
    EXPECT_EQ(network.error(), c.error) << c.text;
  }
}

TEST(Network, GroupsAnIPv6PeerByItsPrefixAndAnIPv4PeerByItsAddress) {
  struct Case {
    const char* a;
    const char* b;
    unsigned prefix;
    bool same;
  };
  // At 64 bits the fourth group counts, so 2 and 3 differ; at 48 only the first three groups do,
  // and the same pair falls together. IPv4 has to ignore the prefix: in mapped form all IPv4
  // addresses share their first 64 bits.
  const Case cases[] = {
      {"2001:db8:1:2::1", "2001:db8:1:2:ffff::9", 64, true},
      {"2001:db8:1:2::1", "2001:db8:1:3::1", 64, false},
      {"2001:db8:1:2::1", "2001:db8:1:3::1", 48, true},
      {"2001:db8::1", "2001:db8::2", 128, false},
      {"192.168.1.1", "192.168.1.2", 64, false},  // IPv4 stays per address
      {"192.168.1.1", "192.168.1.1", 1, true},
  };
  for (const Case& c : cases) {
    const auto a = group_key(address_key(peer(c.a)), c.prefix);
    const auto b = group_key(address_key(peer(c.b)), c.prefix);
    EXPECT_EQ(a == b, c.same) << c.a << " and " << c.b << " /" << c.prefix;
  }
  EXPECT_EQ(format_network(*parse_network("192.168.1.0/24")), "192.168.1.0/24");
  EXPECT_EQ(format_network(*parse_network("fd00::/8")), "fd00::/8");
  // A mapped address is written back as IPv4, its prefix counted without the 96 mapped bits: 128 -
  // 96 = 32.
  EXPECT_EQ(format_network(*parse_network("::ffff:127.0.0.1")), "127.0.0.1/32");
}

}  // namespace
}  // namespace natter::server
