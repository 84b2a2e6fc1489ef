// The PROXY protocol header (versions 1 and 2) that a trusted load balancer
// puts before a client's bytes, and the client address it carries. Pure
// logic, no system calls: the loop feeds it what has arrived so far.
//
// Strict by design: the header is read from a balancer that --proxy-from
// names, and whatever does not parse closes the connection, so a byte that
// could be read two ways is refused. Bounded: version 1 by its 107 bytes,
// version 2 by kMostBytes, whatever its length field says.
#pragma once

#include <sys/socket.h>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>

#include "common/error.h"

namespace natter::server {

struct ProxyHeader {
  // The bytes the header takes at the start of the stream; the request
  // begins right after them.
  std::size_t length = 0;
  // The client's address and port; none for a balancer's own connection
  // (version 2's LOCAL, version 1's UNKNOWN: a health check), whose peer is
  // the connection's own.
  std::optional<sockaddr_storage> source;
};

class ProxyHeaderParser {
 public:
  // Version 1 is at most 107 bytes with its CRLF; version 2 is 16 and its
  // addresses (36 for IPv6), with room for the TLVs a balancer adds.
  static constexpr std::size_t kMostV1Bytes = 107;
  static constexpr std::size_t kMostBytes = 1024;

  // The header, if `bytes` (what arrived so far, from the start of the
  // stream) hold all of it; std::nullopt if all of them could still begin
  // one; else a fixed error that says what is wrong.
  static Result<std::optional<ProxyHeader>> parse(std::span<const std::uint8_t> bytes);
};

}  // namespace natter::server
