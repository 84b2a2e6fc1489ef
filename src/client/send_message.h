// Posting one chat message: a connection of its own, the byte 0x01, the message.
#pragma once

#include <string_view>

#include "common/error.h"

namespace natter {

Result<void> send_message(std::string_view endpoint, std::string_view message);

}  // namespace natter
