// What natter-server takes from and tells a service manager (systemd): the
// listening sockets it was handed (socket activation), readiness, a reload
// and the new main process it hands the service to, stopping,
// a one-line status and the watchdog. Without a service manager (no
// LISTEN_FDS, no NOTIFY_SOCKET) every call does nothing.
//
// Thread rules: the main loop's thread only.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "common/fd.h"

namespace natter::server::service {

// The listening TCP sockets handed over in LISTEN_FDS for this process, made
// non-blocking; empty when none were. The error is the line to show.
std::expected<std::vector<UniqueFd>, std::string> handed_listeners();

void ready(std::string_view status);
// A reload begins (RELOADING=1); it ends with ready(), when this process
// goes on serving, or with handed_to(), when a new one serves.
void reloading(std::string_view status);
// The process `pid` is the service's main process from now on, and ready.
void handed_to(pid_t pid, std::string_view status);
// A real stop: never said for a reload.
void stopping(std::string_view status);
// How often the service manager wants to hear from the main loop; zero when
// it does not watch.
std::chrono::microseconds watchdog_interval();
void watchdog();

}  // namespace natter::server::service
