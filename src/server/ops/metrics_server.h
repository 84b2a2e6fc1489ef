// The metrics listener (--metrics HOST:PORT): GET /metrics in Prometheus's
// text format and GET /healthz, 200 when the server serves and its store
// takes posts, else 503 with the reason; HEAD of either, 405 for other
// methods, 404 for other paths. It lets in loopback (a Prometheus on the
// same host) and what --allow lets in, and closes any other peer before
// reading a byte.
//
// Nobody can hold it: it runs on the loop core on a thread of its own, so a
// slow client costs a descriptor, not a thread; a request must come whole
// within a second of the connect, and its answer be taken within two; at
// most kMostConnections are open, and a new one past that closes one whose
// request has not come whole, of the address that holds the most such (one
// being answered goes only when none waits), so a monitor's request always
// gets in, and connections that send nothing never cut its answer short nor
// displace another address's. The text is prometheus-cpp's; the
// two fixed paths need no more HTTP than a request line and a blank line.
//
// Thread rules: start() and the destructor on the main loop's thread. The
// listener's thread only reads the counters (see metrics.h) and the log's
// counts, under the log's lock; the server stops it before anything it
// reads goes.
#pragma once

#include <chrono>
#include <expected>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "common/fd.h"
#include "server/address/network.h"
#include "server/loop/client_socket.h"
#include "server/ops/log.h"
#include "server/ops/metrics.h"

namespace natter::server {

class MetricsServer {
 public:
  // The most connections open at once: descriptors the server keeps out of
  // the chat's budget for them.
  static constexpr std::size_t kMostConnections = 32;

  struct Sources {
    const MainCounters* main;
    std::vector<const HistoryCounters*> loops;
    Log* log;
    const FdBudget* budget;
  };
  // `endpoint` is HOST:PORT, a name or an address, as --listen takes it
  // (the first address it names); the error is the line to show. A listener
  // that a reload handed over is served on when it is bound there, so that
  // the new program needs no port of its own; else it is closed.
  static std::expected<std::unique_ptr<MetricsServer>, std::string> start(
      const std::string& endpoint, const std::vector<Network>& allow, const Sources& sources,
      UniqueFd handed = {});
  ~MetricsServer();
  MetricsServer(const MetricsServer&) = delete;
  MetricsServer& operator=(const MetricsServer&) = delete;

  const std::string& address() const noexcept { return address_; }
  // The listening socket, for a reload to hand over; it stays this one's.
  int listener() const noexcept { return listener_; }
  // The new program serves: this one accepts no more on the shared listener,
  // and answers what it accepted already; waits for that, `limit` at most.
  void hand_over(std::chrono::milliseconds limit);

 private:
  class Http;  // the loop and its connections, which only the implementation names
  MetricsServer() = default;

  std::string address_;
  int listener_ = -1;
  std::unique_ptr<Http> http_;
};

}  // namespace natter::server
