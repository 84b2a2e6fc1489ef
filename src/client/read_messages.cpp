// The history request on the wire: 0x00 out, the size field in by one receive,
// the go-ahead 0x01 out, the history text and the catch-up bytes in.
#include "client/read_messages.h"

#include <array>
#include <cstdint>

#include "client/history_window.h"
#include "client/size_field.h"

namespace natter {

Result<HistoryLines> read_messages(std::string_view endpoint, std::chrono::milliseconds timeout,
                                   ByteBuffer spare) {
  auto connection = open_connection(endpoint, timeout);
  if (!connection) return fail(connection.error());

  static constexpr char kHistoryRequest[] = {0x00};
  if (auto sent = send_all(*connection, kHistoryRequest); !sent) return fail(sent.error());

  std::array<char, kSizeFieldLength> field{};
  if (auto received = receive_once(*connection, field); !received) return fail(received.error());
  const auto size = parse_size_field(field);
  if (!size) return fail(Error::fixed("invalid size field"));

  static constexpr char kGoAhead[] = {0x01};
  if (auto sent = send_all(*connection, kGoAhead); !sent) return fail(sent.error());

  return receive_history(
      *size, [&](std::span<char> space) { return receive_some(*connection, space); },
      std::move(spare));
}

}  // namespace natter
