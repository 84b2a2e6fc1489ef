// What natter-server takes from and tells a service manager (systemd): the
// listening sockets it was handed (socket activation), readiness, stopping,
// a one-line status and the watchdog. Without a service manager (no
// LISTEN_FDS, no NOTIFY_SOCKET) every call does nothing.
//
// Thread rules: the main loop's thread only.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "common/fd.h"

namespace natter::server::service {

// The listening TCP sockets handed over in LISTEN_FDS for this process, made
// non-blocking; empty when none were. The error is the line to show.
std::expected<std::vector<UniqueFd>, std::string> inherited_listeners();

void ready(std::string_view status);
void stopping(std::string_view status);
// How often the service manager wants to hear from the main loop; zero when
// it does not watch.
std::chrono::microseconds watchdog_interval();
void watchdog();

}  // namespace natter::server::service
