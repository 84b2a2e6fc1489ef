// Endpoint texts: the numeric socket address forms, the host-and-port form, and
// their resolution into socket addresses.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"

namespace natter {

struct SocketAddress {
  sockaddr_storage storage{};
  socklen_t length = 0;

  int family() const noexcept { return storage.ss_family; }
  const sockaddr* get() const noexcept { return reinterpret_cast<const sockaddr*>(&storage); }
  std::uint16_t port() const noexcept;
};

// An IPv4 "a.b.c.d:port" or a bracketed IPv6 "[addr%zone]:port" that takes up
// the whole text; nothing else, and never a name lookup.
std::optional<SocketAddress> parse_socket_address(std::string_view text) noexcept;

// The bare address forms inside those: a dotted quad, and an IPv6 address in
// the text form of RFC 4291 (no brackets, no zone).
std::optional<in_addr> parse_ipv4(std::string_view text) noexcept;
std::optional<in6_addr> parse_ipv6(std::string_view text) noexcept;

// "127.0.0.1:11234" or "[::1]:11234": the forms that parse_socket_address reads.
std::string format_socket_address(const SocketAddress& address);

// The port of the host-and-port form: an optional plus sign, then decimal
// digits with leading zeros allowed, at most 65535.
std::optional<std::uint16_t> parse_port(std::string_view text) noexcept;

// Every IPv4 and IPv6 address that the endpoint text names, in resolver order.
Result<std::vector<SocketAddress>> resolve_endpoint(std::string_view text);

}  // namespace natter
