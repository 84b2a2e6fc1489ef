// The receiver thread: polls the history without pause and redraws the console
// whenever the window changes.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "client/connection.h"
#include "common/error.h"
#include "view/console.h"

namespace natter {

// Fetches and redraws until a fetch fails (success) or a redraw fails (that
// redraw's error).
Result<void> recv_loop(std::string_view endpoint, const Console& console,
                       std::chrono::milliseconds timeout = kIoTimeout);

// The receiver thread's whole life: recv_loop, then "Connection closed\n".
void run_receiver(std::string_view endpoint, const Console& console);

// Starts the receiver thread, detached, with its own copy of the endpoint.
Result<void> start_receiver(std::string endpoint, Display display);

}  // namespace natter
