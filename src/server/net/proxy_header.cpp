// Parsing the PROXY protocol header, versions 1 and 2.
#include "server/net/proxy_header.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <string>
#include <string_view>

#include "common/number.h"

namespace natter::server {
namespace {

// The trailing space is part of the match, and parse_v1 cuts exactly this many bytes off the line
// before it splits the fields. The first byte differs from the version 2 signature's, so no input
// can match both starts.
constexpr std::string_view kV1Start = "PROXY ";
constexpr std::array<std::uint8_t, 12> kV2Signature = {0x0D, 0x0A, 0x0D, 0x0A, 0x00, 0x0D,
                                                       0x0A, 0x51, 0x55, 0x49, 0x54, 0x0A};
constexpr std::size_t kV2Fixed = 16;  // signature, version and command, family, length
constexpr std::size_t kV2Inet = 12;   // two IPv4 addresses and two ports
constexpr std::size_t kV2Inet6 = 36;  // two IPv6 addresses and two ports

// Compares only as many bytes as both sides have, so an incomplete start still matches: "PRO"
// does, "PRX" does not. Empty input would match anything, which is why parse() handles it first.
bool starts_like(std::span<const std::uint8_t> bytes, std::span<const std::uint8_t> start) {
  const std::size_t n = std::min(bytes.size(), start.size());
  return std::equal(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(n), start.begin());
}

std::span<const std::uint8_t> as_bytes(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// A port as version 1 writes it: 1 to 5 digits, no leading zero, at most 65535.
std::optional<std::uint16_t> parse_v1_port(std::string_view text) {
  // A lone "0" passes, while "080" is refused.
  if (text.size() > 1 && text[0] == '0') return std::nullopt;
  const auto value = parse_number(text, 65535);
  if (!value) return std::nullopt;
  return static_cast<std::uint16_t>(*value);
}

// One address of `family` in its dotted or colon form, as inet_pton reads it
// (which refuses leading zeros in IPv4 and every other spelling).
bool parse_address(int family, std::string_view text, void* out) {
  // inet_pton needs a terminating zero, which a string_view lacks. Refusing 46 characters or more
  // leaves at least one zero byte at the end of the copy. `out` must have room for 4 bytes for
  // AF_INET, 16 for AF_INET6.
  if (text.empty() || text.size() >= INET6_ADDRSTRLEN) return false;
  char copy[INET6_ADDRSTRLEN] = {};
  std::memcpy(copy, text.data(), text.size());
  return ::inet_pton(family, copy, out) == 1;
}

// The port is stored as given: version 1 converts its number with htons first, version 2 passes
// the two bytes as they came off the wire.
sockaddr_storage ipv4(const void* address, std::uint16_t port_network_order) {
  sockaddr_storage storage{};
  auto& in = reinterpret_cast<sockaddr_in&>(storage);
  in.sin_family = AF_INET;
  std::memcpy(&in.sin_addr, address, 4);
  in.sin_port = port_network_order;
  return storage;
}

sockaddr_storage ipv6(const void* address, std::uint16_t port_network_order) {
  sockaddr_storage storage{};
  auto& in6 = reinterpret_cast<sockaddr_in6&>(storage);
  in6.sin6_family = AF_INET6;
  std::memcpy(&in6.sin6_addr, address, 16);
  in6.sin6_port = port_network_order;
  return storage;
}

// "PROXY TCP4 SRC DST SPORT DPORT\r\n", "PROXY TCP6 ...", "PROXY UNKNOWN ...\r\n".
Result<std::optional<ProxyHeader>> parse_v1(std::span<const std::uint8_t> bytes) {
  const std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  // The line is printable ASCII up to its CR, which its LF must follow.
  std::size_t end = 0;
  while (end < text.size() && text[end] >= 0x20 && text[end] < 0x7F) ++end;
  // With the CR at index 105 and the LF at 106 the line is exactly 107 bytes; a CR at 106 would
  // make it 108. This stands before the returns that ask for more bytes, so a line that never ends
  // is refused once 106 printable bytes are in.
  if (end >= ProxyHeaderParser::kMostV1Bytes - 1)
    return fail(Error::fixed("PROXY header: longer than 107 bytes"));
  if (end == text.size()) return std::nullopt;
  if (text[end] != '\r') return fail(Error::fixed("PROXY header: a control byte in the line"));
  // The CR is the last byte so far; its LF may still be on the way.
  if (end + 1 == text.size()) return std::nullopt;
  if (text[end + 1] != '\n') return fail(Error::fixed("PROXY header: CR without LF"));
  // `end` is at least 6 here, since parse() has matched the whole start and all of it is
  // printable, so the subtraction cannot wrap.
  std::string_view line = text.substr(kV1Start.size(), end - kV1Start.size());
  ProxyHeader header;
  // `end` is the index of the CR: for "PROXY UNKNOWN\r\n" it is 13, and the length 15.
  header.length = end + 2;
  if (line == "UNKNOWN" || line.starts_with("UNKNOWN ")) return header;

  std::array<std::string_view, 5> fields;
  for (std::size_t i = 0; i < fields.size(); ++i) {
    const std::size_t space = line.find(' ');
    // A space must follow each of the first four fields and none the fifth. Too few fields run out
    // of spaces early; a sixth field, or a trailing space, shows up as a space after the fifth.
    if ((space == std::string_view::npos) != (i + 1 == fields.size()))
      return fail(Error::fixed("PROXY header: not five fields after PROXY"));
    fields[i] = line.substr(0, space);
    if (fields[i].empty()) return fail(Error::fixed("PROXY header: an empty field"));
    line = space == std::string_view::npos ? std::string_view{} : line.substr(space + 1);
  }
  int family = 0;
  if (fields[0] == "TCP4") {
    family = AF_INET;
  } else if (fields[0] == "TCP6") {
    family = AF_INET6;
  } else {
    return fail(Error::fixed("PROXY header: a protocol other than TCP4, TCP6 or UNKNOWN"));
  }
  // Sixteen bytes hold either family; an IPv4 address fills the first four.
  std::array<std::uint8_t, 16> source{};
  std::array<std::uint8_t, 16> destination{};
  if (!parse_address(family, fields[1], source.data()) ||
      !parse_address(family, fields[2], destination.data()))
    return fail(Error::fixed("PROXY header: an address not of its protocol"));
  const auto source_port = parse_v1_port(fields[3]);
  // The destination's address and port must parse too, but only the source is kept.
  if (!source_port || !parse_v1_port(fields[4]))
    return fail(Error::fixed("PROXY header: a port that is not 0 to 65535"));
  header.source = family == AF_INET ? ipv4(source.data(), htons(*source_port))
                                    : ipv6(source.data(), htons(*source_port));
  return header;
}

Result<std::optional<ProxyHeader>> parse_v2(std::span<const std::uint8_t> bytes) {
  // The length field ends at byte 16, so nothing is judged before then.
  if (bytes.size() < kV2Fixed) return std::nullopt;
  const std::uint8_t version = bytes[12] >> 4;
  const std::uint8_t command = bytes[12] & 0x0F;
  const std::uint8_t family = bytes[13] >> 4;
  const std::uint8_t transport = bytes[13] & 0x0F;
  // Big-endian: bytes 0x01 0x02 give 258. It counts everything after the fixed part, TLVs
  // included.
  const std::size_t rest = (std::size_t{bytes[14]} << 8) | bytes[15];
  if (version != 2) return fail(Error::fixed("PROXY header: version 2 signature, other version"));
  if (command > 1) return fail(Error::fixed("PROXY header: a command other than LOCAL or PROXY"));
  // Checked before waiting for the rest, so a large length field is refused at once instead of
  // making the caller gather up to 65535 bytes more. The largest `rest` that passes is 1008.
  if (kV2Fixed + rest > ProxyHeaderParser::kMostBytes)
    return fail(Error::fixed("PROXY header: longer than the server takes"));
  if (bytes.size() < kV2Fixed + rest) return std::nullopt;
  ProxyHeader header;
  header.length = kV2Fixed + rest;
  // LOCAL: the balancer's own connection, whatever block follows.
  if (command == 0) return header;
  if (transport != 1) return fail(Error::fixed("PROXY header: a transport other than TCP"));
  const std::uint8_t* block = bytes.data() + kV2Fixed;
  if (family == 1) {
    // A longer block is fine: what follows the addresses is not read, but header.length covers it,
    // so the request still starts in the right place.
    if (rest < kV2Inet) return fail(Error::fixed("PROXY header: IPv4 block too short"));
    std::uint16_t port = 0;
    // The source port follows the two 4-byte addresses; memcpy because the block may not be
    // aligned.
    std::memcpy(&port, block + 8, 2);
    header.source = ipv4(block, port);
    return header;
  }
  if (family == 2) {
    if (rest < kV2Inet6) return fail(Error::fixed("PROXY header: IPv6 block too short"));
    std::uint16_t port = 0;
    // Two 16-byte addresses come first, so the source port is at 32.
    std::memcpy(&port, block + 32, 2);
    header.source = ipv6(block, port);
    return header;
  }
  return fail(Error::fixed("PROXY header: an address family other than IPv4 or IPv6"));
}

}  // namespace

// Picks the version by the start of the stream and keeps no state between calls: after a nullopt
// the caller passes all the bytes again, from the first, with the new ones added. Bytes after a
// complete header are left alone.
Result<std::optional<ProxyHeader>> ProxyHeaderParser::parse(std::span<const std::uint8_t> bytes) {
  if (bytes.empty()) return std::nullopt;
  if (starts_like(bytes, as_bytes(kV1Start))) {
    // So far the bytes agree with the start but do not fill it; parse_v1 relies on having all of
    // it.
    if (bytes.size() < kV1Start.size()) return std::nullopt;
    return parse_v1(bytes);
  }
  if (starts_like(bytes, kV2Signature)) {
    if (bytes.size() < kV2Signature.size()) return std::nullopt;
    return parse_v2(bytes);
  }
  // Reached at the first byte that fits neither start, without waiting for more.
  return fail(Error::fixed("no PROXY header"));
}

}  // namespace natter::server
