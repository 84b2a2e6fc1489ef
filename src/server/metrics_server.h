// The metrics listener (--metrics HOST:PORT): GET /metrics in Prometheus's
// text format and GET /healthz, 200 when the server serves and its store
// takes posts, else 503 with the reason. It lets in only what --allow lets
// in, loopback without it, as the chat does. HTTP is civetweb's; the text is
// prometheus-cpp's.
//
// Thread rules: civetweb's threads answer the requests; they only read the
// counters (see metrics.h) and the log's counts, under the log's lock. The
// server stops this before anything it reads goes.
#pragma once

#include <expected>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "server/log.h"
#include "server/metrics.h"
#include "server/network.h"

namespace natter::server {

class MetricsServer {
 public:
  struct Sources {
    const MainCounters* main;
    std::vector<const HistoryCounters*> loops;
    Log* log;
  };
  // `endpoint` is a numeric address and port; the error is the line to show.
  static std::expected<std::unique_ptr<MetricsServer>, std::string> start(
      const std::string& endpoint, const std::vector<Network>& allow, const Sources& sources);
  ~MetricsServer();
  MetricsServer(const MetricsServer&) = delete;
  MetricsServer& operator=(const MetricsServer&) = delete;

  const std::string& address() const noexcept { return address_; }

 private:
  class Handler;
  struct Http;  // the HTTP server, which only the implementation names
  MetricsServer() = default;

  std::vector<Network> allow_;
  Sources sources_{};
  std::string address_;
  std::unique_ptr<Handler> metrics_;
  std::unique_ptr<Handler> health_;
  std::unique_ptr<Http> http_;
};

}  // namespace natter::server
