// Posting one chat message: a connection of its own, the byte 0x01, the message.
#pragma once

#include <chrono>
#include <string_view>

#include "client/connection.h"
#include "common/error.h"

namespace natter {

// A post that fails after the connection is open is aborted with a reset, so
// that the server stores nothing of it.
Result<void> send_message(std::string_view endpoint, std::string_view message,
                          std::chrono::milliseconds timeout = kIoTimeout);

}  // namespace natter
