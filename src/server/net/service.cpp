// The service manager's protocols, through libsystemd.
#include "server/net/service.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <systemd/sd-daemon.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>

#include "server/ops/handover.h"

namespace natter::server::service {

// Takes over the descriptors a service manager or a reloading predecessor left from
// SD_LISTEN_FDS_START on, and reports this process's state back through libsystemd.
// handed_listeners() has to run before tell_predecessor_ready(), which removes the variable that
// started_by_reload() looks for; it also consumes LISTEN_FDS, so a second call finds no sockets.
// The notifications are best effort: their results are dropped, and serving does not depend on
// them.
std::expected<std::vector<UniqueFd>, std::string> handed_listeners() {
  // A reload's new program is handed its sockets by the old one, which
  // starts it and so cannot name its pid beforehand.
  if (started_by_reload() && std::getenv("LISTEN_FDS") != nullptr)
    (void)::setenv("LISTEN_PID", std::to_string(::getpid()).c_str(), 1);
  // Unsets LISTEN_FDS and LISTEN_PID, so that nothing started later takes them.
  const int count = ::sd_listen_fds(1);
  if (count < 0) return std::unexpected("LISTEN_FDS: " + Error::system(-count).description());
  std::vector<UniqueFd> sockets;
  for (int fd = SD_LISTEN_FDS_START; fd < SD_LISTEN_FDS_START + count; ++fd) {
    // Zero means another kind of descriptor, a negative result a failed check; either one refuses
    // the whole set.
    if (::sd_is_socket(fd, AF_UNSPEC, SOCK_STREAM, 1) <= 0)
      return std::unexpected("descriptor " + std::to_string(fd) +
                             " from the service manager is not a listening stream socket");
    const int flags = ::fcntl(fd, F_GETFL);
    // O_NONBLOCK joins the status flags already set, which F_SETFL would otherwise replace.
    if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0 ||
        ::fcntl(fd, F_SETFD, FD_CLOEXEC) != 0)
      return std::unexpected("descriptor " + std::to_string(fd) + ": " +
                             Error::last_system().description());
    sockets.emplace_back(fd);
  }
  return sockets;
}

// The precision bounds the view, which need not end in a NUL. A line feed within the status would
// start another assignment.
void ready(std::string_view status) {
  (void)::sd_notifyf(0, "READY=1\nSTATUS=%.*s", static_cast<int>(status.size()), status.data());
}

void reloading(std::string_view status) {
  timespec now{};
  (void)::clock_gettime(CLOCK_MONOTONIC, &now);
  // Microseconds, rounded down: 5 s and 250,000,999 ns give 5,250,000.
  const auto usec = static_cast<unsigned long long>(now.tv_sec) * 1'000'000ULL +
                    static_cast<unsigned long long>(now.tv_nsec) / 1'000ULL;
  (void)::sd_notifyf(0, "RELOADING=1\nMONOTONIC_USEC=%llu\nSTATUS=%.*s", usec,
                     static_cast<int>(status.size()), status.data());
}

void handed_to(pid_t pid, std::string_view status) {
  (void)::sd_notifyf(0, "MAINPID=%d\nREADY=1\nSTATUS=%.*s", static_cast<int>(pid),
                     static_cast<int>(status.size()), status.data());
}

void stopping(std::string_view status) {
  (void)::sd_notifyf(0, "STOPPING=1\nSTATUS=%.*s", static_cast<int>(status.size()), status.data());
}

std::chrono::microseconds watchdog_interval() {
  std::uint64_t usec = 0;
  if (::sd_watchdog_enabled(0, &usec) <= 0) return std::chrono::microseconds(0);
  // Half the limit, so that a late beat still arrives in time: a limit of 30 s gives 15 s.
  return std::chrono::microseconds(usec / 2);
}

void watchdog() { (void)::sd_notify(0, "WATCHDOG=1"); }

}  // namespace natter::server::service
