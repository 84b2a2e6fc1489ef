// The PROXY header: what each version's bytes give, where the request begins,
// and every way a header can be wrong or not yet whole.
#include "server/net/proxy_header.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>

#include <string>
#include <vector>

#include "server/address/network.h"

namespace natter::server {
namespace {

// Headers are built as raw bytes, text for version 1 and through the helpers for version 2, and
// handed to ProxyHeaderParser::parse. Its answer has three forms: an error, an empty optional
// while more bytes are needed, or a header with its length and perhaps a source. One test demands
// a header for whole input and the empty optional for every shorter start of it; the other demands
// an error. The signature's fifth byte is NUL, so its length of 12 is given explicitly; without it
// the string would end there.
const std::string kV2Signature("\r\n\r\n\0\r\nQUIT\n", 12);

// A version 2 header: version and command, family and transport, and the
// address block as given.
std::string v2(unsigned char version_command, unsigned char family_transport,
               const std::string& block) {
  // The fixed part takes 16 bytes: 12 of signature, two of codes and a big-endian length at
  // offsets 14 and 15. That length counts only the block, so a 12-byte IPv4 block gives 00 0C.
  std::string header = kV2Signature;
  header += static_cast<char>(version_command);
  header += static_cast<char>(family_transport);
  header += static_cast<char>(block.size() >> 8);
  header += static_cast<char>(block.size() & 0xFF);
  return header + block;
}

// The layout is source address, destination address, source port and destination port, in 4 + 4 +
// 2 + 2 bytes. Ports go high byte first: 40000 is 0x9C40, stored as 9C 40. The destination is
// fixed because the tests check only the source.
std::string ipv4_block(const char* source, unsigned short source_port) {
  std::string block(12, '\0');
  ::inet_pton(AF_INET, source, block.data());
  ::inet_pton(AF_INET, "192.0.2.1", block.data() + 4);
  block[8] = static_cast<char>(source_port >> 8);
  block[9] = static_cast<char>(source_port & 0xFF);
  block[10] = static_cast<char>(0x2B);
  block[11] = static_cast<char>(0xD2);
  return block;
}

std::string ipv6_block(const char* source, unsigned short source_port) {
  // Two 16-byte addresses and two ports make 36 bytes. The string gets its full size first because
  // inet_pton writes straight into it; the destination port stays zero.
  std::string block(36, '\0');
  ::inet_pton(AF_INET6, source, block.data());
  ::inet_pton(AF_INET6, "2001:db8::1", block.data() + 16);
  block[32] = static_cast<char>(source_port >> 8);
  block[33] = static_cast<char>(source_port & 0xFF);
  return block;
}

Result<std::optional<ProxyHeader>> parse(const std::string& bytes) {
  return ProxyHeaderParser::parse(
      std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

TEST(ProxyHeader, GivesTheClientAndWhereTheRequestBegins) {
  struct Case {
    const char* name;
    std::string header;
    const char* peer;  // as the log names it; "" for the connection's own
  };
  // In the first byte of v2's codes, 0x21 is version 2 with the PROXY command and 0x20 is version
  // 2 with LOCAL. A LOCAL header gives no source even with an address block, yet the block still
  // counts towards its length: 16 + 12 = 28.
  const std::vector<Case> cases = {
      {"v1 IPv4", "PROXY TCP4 203.0.113.7 192.0.2.1 40000 11234\r\n", "203.0.113.7:40000"},
      {"v1 IPv6", "PROXY TCP6 2001:db8::7 2001:db8::1 65535 11234\r\n", "[2001:db8::7]:65535"},
      {"v1 port 0", "PROXY TCP4 203.0.113.7 192.0.2.1 0 0\r\n", "203.0.113.7:0"},
      {"v1 unknown", "PROXY UNKNOWN\r\n", ""},
      {"v1 unknown with addresses", "PROXY UNKNOWN ffff::1 ffff::2 1 2\r\n", ""},
      {"v2 IPv4", v2(0x21, 0x11, ipv4_block("203.0.113.7", 40000)), "203.0.113.7:40000"},
      {"v2 IPv6", v2(0x21, 0x21, ipv6_block("2001:db8::7", 443)), "[2001:db8::7]:443"},
      {"v2 with TLVs after the addresses",
       v2(0x21, 0x11, ipv4_block("203.0.113.7", 1) + std::string("\x04\x00\x01Z", 4)),
       "203.0.113.7:1"},
      {"v2 LOCAL, a health check", v2(0x20, 0x00, ""), ""},
      {"v2 LOCAL with a block", v2(0x20, 0x11, ipv4_block("203.0.113.7", 1)), ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The request's bytes after the header are not the header's.
    const auto parsed = parse(c.header + std::string("\x01hello", 6));
    ASSERT_TRUE(parsed.has_value()) << parsed.error().description();
    ASSERT_TRUE(parsed->has_value());
    // The length must stop where the six added bytes begin. For "PROXY UNKNOWN\r\n" it is 15
    // although 21 bytes were passed in.
    EXPECT_EQ((*parsed)->length, c.header.size());
    if (*c.peer == '\0') {
      EXPECT_FALSE((*parsed)->source.has_value());
    } else {
      ASSERT_TRUE((*parsed)->source.has_value());
      EXPECT_EQ(format_peer(*(*parsed)->source), c.peer);
    }
    // Every shorter start of it is a header still to come.
    for (std::size_t n = 0; n < c.header.size(); ++n) {
      const auto part = parse(c.header.substr(0, n));
      ASSERT_TRUE(part.has_value()) << n << ": " << part.error().description();
      EXPECT_FALSE(part->has_value()) << n;
    }
  }
}

TEST(ProxyHeader, RefusesWhatIsNotOne) {
  struct Case {
    const char* name;
    std::string bytes;
  };
  // The header starts out valid, with length 00 0C. Raising it to 04 00 announces 1,024 bytes
  // while only 12 follow, so the refusal has to come from the stated length and not wait for the
  // rest.
  std::string long_v2 = v2(0x21, 0x11, ipv4_block("203.0.113.7", 1));
  long_v2[14] = 0x04;  // a length of 1,024 and more: past the bound
  long_v2[15] = 0x00;
  // Several rows miss a limit by one. "PROXY UNKNOWN " is 14 bytes, so 92 more and CRLF make 108,
  // one past the bound of 107; the short v2 blocks hold 11 of 12 and 35 of 36 bytes. The lone NUL
  // needs its explicit length, or the string would be empty and count as a header still to come.
  const std::vector<Case> cases = {
      {"a natter request", std::string("\x00", 1)},
      {"a post", "\x01hello"},
      {"lower case", "proxy TCP4 203.0.113.7 192.0.2.1 1 2\r\n"},
      {"v1 unknown protocol", "PROXY UDP4 203.0.113.7 192.0.2.1 1 2\r\n"},
      {"v1 IPv6 address as TCP4", "PROXY TCP4 2001:db8::7 192.0.2.1 1 2\r\n"},
      {"v1 IPv4 address as TCP6", "PROXY TCP6 203.0.113.7 2001:db8::1 1 2\r\n"},
      {"v1 leading zero in address", "PROXY TCP4 203.0.113.07 192.0.2.1 1 2\r\n"},
      {"v1 leading zero in port", "PROXY TCP4 203.0.113.7 192.0.2.1 01 2\r\n"},
      {"v1 port too large", "PROXY TCP4 203.0.113.7 192.0.2.1 65536 2\r\n"},
      {"v1 port with a sign", "PROXY TCP4 203.0.113.7 192.0.2.1 +1 2\r\n"},
      {"v1 missing field", "PROXY TCP4 203.0.113.7 192.0.2.1 1\r\n"},
      {"v1 extra field", "PROXY TCP4 203.0.113.7 192.0.2.1 1 2 3\r\n"},
      {"v1 double space", "PROXY TCP4  203.0.113.7 192.0.2.1 1 2\r\n"},
      {"v1 trailing space", "PROXY TCP4 203.0.113.7 192.0.2.1 1 2 \r\n"},
      {"v1 LF alone", "PROXY TCP4 203.0.113.7 192.0.2.1 1 2\n\x01"},
      {"v1 CR without LF", "PROXY TCP4 203.0.113.7 192.0.2.1 1 2\rX"},
      {"v1 no end within 107 bytes", "PROXY UNKNOWN " + std::string(100, 'x')},
      {"v1 end past 107 bytes", "PROXY UNKNOWN " + std::string(92, 'x') + "\r\n"},
      {"v2 version 1", v2(0x11, 0x11, ipv4_block("203.0.113.7", 1))},
      {"v2 command 2", v2(0x22, 0x11, ipv4_block("203.0.113.7", 1))},
      {"v2 UDP", v2(0x21, 0x12, ipv4_block("203.0.113.7", 1))},
      {"v2 unix socket", v2(0x21, 0x31, std::string(216, '\0'))},
      {"v2 unspecified family", v2(0x21, 0x01, "")},
      {"v2 IPv4 block short", v2(0x21, 0x11, std::string(11, '\0'))},
      {"v2 IPv6 block short", v2(0x21, 0x21, std::string(35, '\0'))},
      {"v2 longer than the bound", long_v2},
      {"v2 signature broken", std::string("\r\n\r\n\0\r\nQUIX\n", 12) + std::string(8, '\0')},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto parsed = parse(c.bytes);
    // This looks at the outer result, so an answer that more bytes are needed fails the test too.
    EXPECT_FALSE(parsed.has_value()) << "taken: " << c.bytes.size() << " bytes";
  }
}

}  // namespace
}  // namespace natter::server
