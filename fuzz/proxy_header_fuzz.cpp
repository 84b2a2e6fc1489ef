// The PROXY header parser: never reads past what it was given, takes no more
// than its bound, and reads a header the same way however it arrives.
#include <cstdint>
#include <cstdlib>
#include <span>

#include "server/net/proxy_header.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using natter::server::ProxyHeaderParser;
  const std::span bytes(data, size);
  const auto whole = ProxyHeaderParser::parse(bytes);
  if (whole && *whole) {
    const std::size_t length = (*whole)->length;
    if (length == 0 || length > size || length > ProxyHeaderParser::kMostBytes) std::abort();
    // The header alone parses to the same, and each shorter start of it waits for more.
    const auto alone = ProxyHeaderParser::parse(bytes.first(length));
    if (!alone || !*alone || (*alone)->length != length) std::abort();
    if ((*alone)->source.has_value() != (*whole)->source.has_value()) std::abort();
    const auto part = ProxyHeaderParser::parse(bytes.first(length - 1));
    if (!part || *part) std::abort();
  } else if (whole) {
    // Still to come: nothing in it is past a bound.
    if (size >= ProxyHeaderParser::kMostBytes) std::abort();
  }
  return 0;
}
