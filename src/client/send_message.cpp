// The post request. The server learns where the message ends from the close.
#include "client/send_message.h"

#include "client/connection.h"

namespace natter {

Result<void> send_message(std::string_view endpoint, std::string_view message,
                          std::chrono::milliseconds timeout) {
  auto connection = open_connection(endpoint, timeout);
  if (!connection) return fail(connection.error());
  static constexpr char kPostRequest[] = {0x01};
  auto sent = send_all(*connection, kPostRequest);
  if (sent) sent = send_all(*connection, message);
  // An end of stream would tell the server that the message is whole.
  if (!sent) connection->abort();
  return sent;
}

}  // namespace natter
