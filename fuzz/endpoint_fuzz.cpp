// Endpoint texts: the numeric parser must never misbehave, and whatever it
// accepts must be the address the text writes.
#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "common/endpoint.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)natter::parse_port(text);
  const auto parsed = natter::parse_socket_address(text);
  if (!parsed) return 0;
  // Re-render the address and port; parsing the rendering gives the same address.
  char host[INET6_ADDRSTRLEN];
  std::string rendered;
  if (parsed->family() == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(&parsed->storage);
    ::inet_ntop(AF_INET, &in->sin_addr, host, sizeof host);
    rendered = std::string(host) + ":" + std::to_string(parsed->port());
  } else {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(&parsed->storage);
    ::inet_ntop(AF_INET6, &in6->sin6_addr, host, sizeof host);
    rendered = "[" + std::string(host) + "%" + std::to_string(in6->sin6_scope_id) +
               "]:" + std::to_string(parsed->port());
  }
  const auto again = natter::parse_socket_address(rendered);
  if (!again || again->length != parsed->length ||
      std::memcmp(&again->storage, &parsed->storage, parsed->length) != 0) {
    std::abort();
  }
  return 0;
}
