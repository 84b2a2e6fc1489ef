// Parsing and resolution of endpoint texts. Numeric forms are parsed here so that
// they never reach the resolver; everything else goes to getaddrinfo as written.
#include "common/endpoint.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <string>

#include "common/number.h"

namespace natter {
namespace {

// Turns an endpoint text into socket addresses in two stages. The IPv4 form is tried first, then
// the bracketed IPv6 form, and a text that either accepts gives one address without a lookup.
// Otherwise the text is split at its last colon, the port is checked before the host is looked up,
// and that port is then written into each address kept. The numeric parsers report failure as an
// empty optional; resolution reports it as an Error.
bool is_digit(char c) noexcept { return c >= '0' && c <= '9'; }

std::optional<std::uint16_t> parse_numeric_port(std::string_view text) noexcept {
  auto value = parse_number(text, 65535);
  if (!value) return std::nullopt;
  return static_cast<std::uint16_t>(*value);
}

}  // namespace

// Dotted quad with parts of one to three digits, no leading zero, at most 255.
std::optional<in_addr> parse_ipv4(std::string_view text) noexcept {
  std::uint32_t address = 0;
  for (int part = 0; part < 4; ++part) {
    if (part > 0) {
      if (text.empty() || text.front() != '.') return std::nullopt;
      text.remove_prefix(1);
    }
    std::size_t digits = 0;
    while (digits < text.size() && digits < 4 && is_digit(text[digits])) ++digits;
    // The scan stops at the fourth digit, which is enough to tell that a part is too long: "1234"
    // counts 4 and fails here.
    if (digits == 0 || digits > 3) return std::nullopt;
    if (digits > 1 && text.front() == '0') return std::nullopt;
    auto value = parse_number(text.substr(0, digits), 255);
    if (!value) return std::nullopt;
    address = (address << 8) | static_cast<std::uint32_t>(*value);
    text.remove_prefix(digits);
  }
  if (!text.empty()) return std::nullopt;
  in_addr result{};
  result.s_addr = htonl(address);
  return result;
}

std::optional<in6_addr> parse_ipv6(std::string_view text) noexcept {
  // The longest text form, with an embedded IPv4 address, is 45 characters.
  char buffer[INET6_ADDRSTRLEN + 1];
  // Refusing a length equal to the buffer's size keeps one byte for the terminator, which
  // inet_pton needs and a string_view lacks.
  if (text.empty() || text.size() >= sizeof buffer) return std::nullopt;
  for (char c : text) {
    const bool allowed =
        is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F') || c == ':' || c == '.';
    // This also stops a NUL byte, at which inet_pton would end its reading and accept just the
    // front of the text.
    if (!allowed) return std::nullopt;
  }
  std::memcpy(buffer, text.data(), text.size());
  buffer[text.size()] = '\0';
  in6_addr result{};
  if (::inet_pton(AF_INET6, buffer, &result) != 1) return std::nullopt;
  return result;
}

namespace {

std::optional<SocketAddress> parse_ipv4_socket_address(std::string_view text) noexcept {
  // For "[::1]:80" the last colon leaves "[::1]" as the host, which parse_ipv4 refuses, so the
  // caller goes on to the IPv6 form.
  const auto colon = text.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  auto address = parse_ipv4(text.substr(0, colon));
  auto port = parse_numeric_port(text.substr(colon + 1));
  if (!address || !port) return std::nullopt;
  SocketAddress result;
  auto* in = reinterpret_cast<sockaddr_in*>(&result.storage);
  in->sin_family = AF_INET;
  in->sin_port = htons(*port);
  in->sin_addr = *address;
  result.length = sizeof(sockaddr_in);
  return result;
}

std::optional<SocketAddress> parse_ipv6_socket_address(std::string_view text) noexcept {
  if (text.empty() || text.front() != '[') return std::nullopt;
  const auto close = text.find(']');
  // The length test must come before the index: in "[::1]" nothing follows the bracket.
  if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':') {
    return std::nullopt;
  }
  std::string_view inside = text.substr(1, close - 1);
  std::uint32_t zone = 0;
  // The zone is cut off before parse_ipv6, which refuses '%'. "[fe80::1%2]:80" gives the address
  // fe80::1 and zone 2, and the zone is stored in host order, unlike the port.
  if (const auto percent = inside.find('%'); percent != std::string_view::npos) {
    auto value = parse_number(inside.substr(percent + 1), 0xFFFFFFFFu);
    if (!value) return std::nullopt;
    zone = static_cast<std::uint32_t>(*value);
    inside = inside.substr(0, percent);
  }
  auto address = parse_ipv6(inside);
  auto port = parse_numeric_port(text.substr(close + 2));
  if (!address || !port) return std::nullopt;
  SocketAddress result;
  auto* in6 = reinterpret_cast<sockaddr_in6*>(&result.storage);
  in6->sin6_family = AF_INET6;
  in6->sin6_port = htons(*port);
  in6->sin6_addr = *address;
  in6->sin6_flowinfo = 0;
  in6->sin6_scope_id = zone;
  result.length = sizeof(sockaddr_in6);
  return result;
}

// Any family but AF_INET is written as IPv6, so callers must pass one of the two; resolve_endpoint
// filters for this first.
void set_port(SocketAddress& address, std::uint16_t port) noexcept {
  if (address.family() == AF_INET) {
    reinterpret_cast<sockaddr_in*>(&address.storage)->sin_port = htons(port);
  } else {
    reinterpret_cast<sockaddr_in6*>(&address.storage)->sin6_port = htons(port);
  }
}

struct AddrinfoDeleter {
  void operator()(addrinfo* list) const noexcept { ::freeaddrinfo(list); }
};

}  // namespace

std::uint16_t SocketAddress::port() const noexcept {
  if (family() == AF_INET) return ntohs(reinterpret_cast<const sockaddr_in*>(&storage)->sin_port);
  return ntohs(reinterpret_cast<const sockaddr_in6*>(&storage)->sin6_port);
}

std::optional<SocketAddress> parse_socket_address(std::string_view text) noexcept {
  if (auto v4 = parse_ipv4_socket_address(text)) return v4;
  return parse_ipv6_socket_address(text);
}

std::string format_socket_address(const SocketAddress& address) {
  char text[INET6_ADDRSTRLEN] = "?";
  if (address.family() == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(&address.storage);
    ::inet_ntop(AF_INET, &in->sin_addr, text, sizeof text);
    return std::string(text) + ":" + std::to_string(address.port());
  }
  const auto* in6 = reinterpret_cast<const sockaddr_in6*>(&address.storage);
  ::inet_ntop(AF_INET6, &in6->sin6_addr, text, sizeof text);
  return "[" + std::string(text) + "]:" + std::to_string(address.port());
}

std::optional<std::uint16_t> parse_port(std::string_view text) noexcept {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  return parse_numeric_port(text);
}

Result<std::vector<SocketAddress>> resolve_endpoint(std::string_view text) {
  if (auto numeric = parse_socket_address(text)) return std::vector<SocketAddress>{*numeric};

  const auto colon = text.rfind(':');
  // Reached only when both numeric forms failed. An unbracketed "::1:80" also comes this way and
  // splits into host "::1" and port 80.
  if (colon == std::string_view::npos) return fail(Error::fixed("invalid socket address"));
  const auto port = parse_port(text.substr(colon + 1));
  if (!port) return fail(Error::fixed("invalid port value"));
  const std::string_view host_text = text.substr(0, colon);
  // c_str() hands over a C string, so a NUL inside would make the resolver look up a shortened
  // name.
  if (host_text.find('\0') != std::string_view::npos) {
    return fail(Error::fixed("file name contained an unexpected NUL byte"));
  }
  const std::string host(host_text);

  addrinfo hints{};
  // Without a socket type, getaddrinfo may list the same address once for each type.
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* raw = nullptr;
  if (const int rc = ::getaddrinfo(host.c_str(), nullptr, &hints, &raw); rc != 0) {
    // EAI_SYSTEM means that the cause is in errno, so it is read before any other call can change
    // it.
    if (rc == EAI_SYSTEM) return fail(Error::last_system());
    return fail(Error::lookup(rc));
  }
  const std::unique_ptr<addrinfo, AddrinfoDeleter> list(raw);

  std::vector<SocketAddress> addresses;
  for (const addrinfo* entry = list.get(); entry != nullptr; entry = entry->ai_next) {
    if (entry->ai_family != AF_INET && entry->ai_family != AF_INET6) continue;
    // Bounds the copy below to the size of the storage it fills.
    if (entry->ai_addrlen > sizeof(sockaddr_storage)) continue;
    SocketAddress address;
    std::memcpy(&address.storage, entry->ai_addr, entry->ai_addrlen);
    address.length = entry->ai_addrlen;
    // The lookup was given no service, so the entries carry no port of their own.
    set_port(address, *port);
    addresses.push_back(address);
  }
  // The list is empty, yet still a success, when the filters above drop every entry.
  return addresses;
}

}  // namespace natter
