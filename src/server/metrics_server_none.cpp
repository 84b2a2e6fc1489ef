// The metrics listener of a build without it: Debian's prometheus-cpp and
// civetweb are built against libstdc++, so a libc++ build cannot link them.
#include "server/metrics_server.h"

namespace natter::server {

class MetricsServer::Handler {};
struct MetricsServer::Http {};

std::expected<std::unique_ptr<MetricsServer>, std::string> MetricsServer::start(
    const std::string& /*endpoint*/, const std::vector<Network>& /*allow*/,
    const Sources& /*sources*/) {
  return std::unexpected(std::string(
      "--metrics is not built into this natter-server (a build against libc++ cannot link "
      "prometheus-cpp and civetweb)"));
}

MetricsServer::~MetricsServer() = default;

}  // namespace natter::server
