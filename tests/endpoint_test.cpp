// Endpoint texts: which are numeric socket addresses, and what resolving the
// rest gives.
#include "common/endpoint.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>

namespace natter {
namespace {

// One row of the numeric table. With family 0 the parse must fail and the remaining fields are not
// looked at; `zone` is compared for IPv6 rows only. `address` is the text that `inet_ntop` gives
// back, which need not be spelled like the input.
struct NumericCase {
  const char* text;
  int family;  // 0: not a numeric socket address
  const char* address;
  std::uint16_t port;
  std::uint32_t zone;
};

// gtest finds this by argument-dependent lookup, so it has to stay in the namespace of the type;
// without it a failing row would be shown as raw bytes.
void PrintTo(const NumericCase& c, std::ostream* os) { *os << '"' << c.text << '"'; }

class NumericSocketAddress : public ::testing::TestWithParam<NumericCase> {};

TEST_P(NumericSocketAddress, ParsesOnlyTheExactForms) {
  const auto& c = GetParam();
  const auto parsed = parse_socket_address(c.text);
  if (c.family == 0) {
    EXPECT_FALSE(parsed.has_value()) << c.text;
    return;
  }
  ASSERT_TRUE(parsed.has_value()) << c.text;
  EXPECT_EQ(parsed->family(), c.family);
  EXPECT_EQ(parsed->port(), c.port);
  // The IPv6 length is the larger of the two, so one buffer serves both families.
  char text[INET6_ADDRSTRLEN];
  if (c.family == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(&parsed->storage);
    ASSERT_NE(::inet_ntop(AF_INET, &in->sin_addr, text, sizeof text), nullptr);
  } else {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(&parsed->storage);
    ASSERT_NE(::inet_ntop(AF_INET6, &in6->sin6_addr, text, sizeof text), nullptr);
    EXPECT_EQ(in6->sin6_scope_id, c.zone);
    EXPECT_EQ(in6->sin6_flowinfo, 0u);
  }
  // Compares characters; EXPECT_EQ on two C strings would compare their addresses.
  EXPECT_STREQ(text, c.address);
}

INSTANTIATE_TEST_SUITE_P(
    Table, NumericSocketAddress,
    ::testing::Values(
        NumericCase{"1.2.3.4:80", AF_INET, "1.2.3.4", 80, 0},
        NumericCase{"255.255.255.255:65535", AF_INET, "255.255.255.255", 65535, 0},
        NumericCase{"127.0.0.1:0080", AF_INET, "127.0.0.1", 80, 0},
        NumericCase{"[::1]:11234", AF_INET6, "::1", 11234, 0},
        NumericCase{"[fe80::1%3]:80", AF_INET6, "fe80::1", 80, 3},
        NumericCase{"[::ffff:1.2.3.4]:1", AF_INET6, "::ffff:1.2.3.4", 1, 0},
        NumericCase{"[1:2:3:4:5:6:7:8]:9", AF_INET6, "1:2:3:4:5:6:7:8", 9, 0},
        NumericCase{"01.2.3.4:80", 0, "", 0, 0}, NumericCase{"256.1.1.1:80", 0, "", 0, 0},
        NumericCase{"1.2.3:80", 0, "", 0, 0}, NumericCase{"1.2.3.4:+80", 0, "", 0, 0},
        NumericCase{"1.2.3.4:65536", 0, "", 0, 0}, NumericCase{"1.2.3.4:", 0, "", 0, 0},
        NumericCase{"::1:80", 0, "", 0, 0}, NumericCase{"[::1]", 0, "", 0, 0},
        NumericCase{"[fe80::1%eth0]:80", 0, "", 0, 0},
        NumericCase{"[fe80::1%4294967296]:80", 0, "", 0, 0},
        NumericCase{"[1::2::3]:80", 0, "", 0, 0}, NumericCase{"localhost:80", 0, "", 0, 0}));

TEST(PortValue, AcceptsPlusSignAndLeadingZerosUpTo65535) {
  EXPECT_EQ(parse_port("+80"), 80);
  EXPECT_EQ(parse_port("0080"), 80);
  // The length of the text does not matter, only its value: 21 digits are fine when the leading
  // ones are zeros. The 20 nines below exceed even 64 bits and must be refused, not wrapped into
  // range.
  EXPECT_EQ(parse_port("000000000000000065535"), 65535);
  for (const char* bad :
       {"", "+", "-", "-1", "65536", "8 0", "80 ", "++80", "99999999999999999999"}) {
    EXPECT_FALSE(parse_port(bad).has_value()) << '"' << bad << '"';
  }
}

// The text is a std::string, not a C string, because two rows contain a NUL byte that would cut a
// C string short.
struct ResolveCase {
  std::string text;
  const char* error;  // nullptr: resolves to 127.0.0.1 or ::1 at port 80
};

void PrintTo(const ResolveCase& c, std::ostream* os) { *os << '"' << c.text << '"'; }

class ResolveEndpoint : public ::testing::TestWithParam<ResolveCase> {};

TEST_P(ResolveEndpoint, GivesAddressesOrTheFixedError) {
  const auto& c = GetParam();
  const auto resolved = resolve_endpoint(c.text);
  if (c.error != nullptr) {
    ASSERT_FALSE(resolved.has_value()) << c.text;
    EXPECT_EQ(resolved.error().description(), c.error);
    return;
  }
  ASSERT_TRUE(resolved.has_value()) << c.text << ": " << resolved.error().description();
  ASSERT_FALSE(resolved->empty());
  // A name may resolve to one family or both, so the number of addresses is left open and only the
  // port of each is checked.
  for (const auto& address : *resolved) EXPECT_EQ(address.port(), 80);
}

// The rows also fix the order of the checks. A text without a colon is an invalid address;
// otherwise the part after the last colon must be a port, so `[::1]` fails on `1]`. The port is
// judged before the host: with a NUL in the host, `:x` still gives the port error, and the NUL is
// reported only once the port is valid. The explicit lengths 13 and 12 carry the strings past that
// NUL.
INSTANTIATE_TEST_SUITE_P(
    Table, ResolveEndpoint,
    ::testing::Values(ResolveCase{"127.0.0.1:80", nullptr}, ResolveCase{"[::1]:80", nullptr},
                      ResolveCase{"::1:80", nullptr},  // split at the last colon, numeric host
                      ResolveCase{"localhost:+80", nullptr}, ResolveCase{"localhost:0080", nullptr},
                      ResolveCase{"localhost", "invalid socket address"},
                      ResolveCase{"", "invalid socket address"},
                      ResolveCase{"[::1]", "invalid port value"},
                      ResolveCase{"localhost:", "invalid port value"},
                      ResolveCase{"localhost:+", "invalid port value"},
                      ResolveCase{"localhost:-1", "invalid port value"},
                      ResolveCase{"localhost:65536", "invalid port value"},
                      ResolveCase{std::string("local\0host:80", 13),
                                  "file name contained an unexpected NUL byte"},
                      ResolveCase{std::string("local\0host:x", 12), "invalid port value"}));

// A zone name fails the numeric parse, and port 80 is valid, so the lookup is the step that fails.
// Only the start of the message is compared, as the rest is the resolver's own wording.
TEST(ResolveEndpoint, ZoneNameGoesToTheResolverAndFailsThere) {
  const auto resolved = resolve_endpoint("[fe80::1%eth0]:80");
  ASSERT_FALSE(resolved.has_value());
  EXPECT_EQ(resolved.error().kind(), Error::Kind::kLookup);
  EXPECT_TRUE(resolved.error().description().starts_with("failed to lookup address information: "))
      << resolved.error().description();
}

TEST(ResolveEndpoint, NumericFormsNeedNoLookup) {
  // A numeric text gives exactly the one address written, without the resolver.
  const auto resolved = resolve_endpoint("[::1]:11234");
  ASSERT_TRUE(resolved.has_value());
  // Exactly one entry: a numeric text is not expanded into further addresses, so a caller has a
  // single address to try.
  ASSERT_EQ(resolved->size(), 1u);
  EXPECT_EQ((*resolved)[0].family(), AF_INET6);
  EXPECT_EQ((*resolved)[0].port(), 11234);
}

}  // namespace
}  // namespace natter
