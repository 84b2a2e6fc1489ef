// The post request. The server learns where the message ends from the close.
#include "client/send_message.h"

#include "client/connection.h"

namespace natter {

Result<void> send_message(std::string_view endpoint, std::string_view message) {
  auto connection = open_connection(endpoint);
  if (!connection) return fail(connection.error());
  static constexpr char kPostRequest[] = {0x01};
  if (auto sent = send_all(*connection, kPostRequest); !sent) return sent;
  return send_all(*connection, message);
}

}  // namespace natter
