// The history request on the wire: 0x00 out, the size field in by one receive,
// the go-ahead 0x01 out, the history text and the catch-up bytes in.
#include "client/read_messages.h"

#include <algorithm>
#include <array>
#include <cstdint>

#include "client/history_window.h"
#include "client/size_field.h"

namespace natter {
namespace {

// Receives are capped at this much, so a claimed size costs memory only as the
// bytes behind it arrive.
constexpr std::size_t kChunkSize = std::size_t{256} * 1024;

Result<void> receive_into(Connection& connection, HistoryWindow& window, std::uint64_t count) {
  while (count != 0) {
    const auto chunk =
        window.next_chunk(static_cast<std::size_t>(std::min<std::uint64_t>(count, kChunkSize)));
    auto received = receive_some(connection, chunk);
    if (!received) return fail(received.error());
    window.commit(*received);
    count -= *received;
  }
  return {};
}

}  // namespace

Result<HistoryLines> read_messages(std::string_view endpoint, std::chrono::milliseconds timeout) {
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

  HistoryWindow window;
  if (auto text = receive_into(*connection, window, *size); !text) return fail(text.error());
  window.end_text();
  // The catch-up read: one byte for each NUL that the text began with, once.
  if (auto extra = receive_into(*connection, window, window.leading_nuls()); !extra) {
    return fail(extra.error());
  }
  return window.lines();
}

}  // namespace natter
